// A window started on a data folder a development host holds (named through a link): it hands
// nothing over, says in its dialog that ZOLT is already running with this data folder, and ends
// with status 1 before it makes anything of its own there; with the host gone, the folder is free.
//
//   zolt_shell_refused OUT_DIR ZOLT_DEVHOST
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/lib/config.hpp"
#include "shell.hpp"
#include "shell_probe.hpp"
#include "zolt_client/state/folder_lock.hpp"

namespace {

using shell_test::check;

// The development host over the data folder, named through `link`, once it listens.
pid_t start_devhost(const std::string& devhost, const std::filesystem::path& link) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("XDG_DATA_HOME", link.c_str(), 1);
    ::execl(devhost.c_str(), devhost.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Its first line says where it listens: by then it holds the folder.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  check(line.find("\"url\"") != std::string::npos, "the development host runs: " + line);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zolt_shell_refused OUT_DIR ZOLT_DEVHOST\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::filesystem::path data = app::xdg_app_folder().value();
  const std::filesystem::path link = out / "data-link";
  std::error_code ec;
  std::filesystem::create_directory_symlink(data.parent_path(), link, ec);
  check(!ec, "a link to the data folder's parent");
  const pid_t host = start_devhost(argv[2], link);

  std::string said;
  shell::Probe probe;
  probe.refused = [&said](QMessageBox& box) {
    said = box.text().toStdString();
    box.accept();
  };
  probe.loaded = [](QWebEngineView*) {
    check(false, "the window opened on a folder another program holds");
    QApplication::exit(2);
  };
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  const int status = shell::run(qt_argc, qt_argv, &probe);
  check(status == 1, "the window ends with status 1: " + std::to_string(status));
  check(said == "ZOLT is already running with this data folder.", "its dialog says why: " + said);
  check(!std::filesystem::exists(data / "webview"), "it made nothing of its own in the folder");

  if (host > 0) {
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
  }
  check(zolt_client::FolderLock::take(data).has_value(), "with the host gone, the folder is free");
  std::printf("%d passed, %d failed\n", shell_test::passes, shell_test::failures);
  return shell_test::failures || shell_test::passes == 0 ? 1 : 0;
}
