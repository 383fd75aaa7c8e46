export function invoke(name, args) {
  return window.zolt.invoke(name, JSON.stringify(args));
}
