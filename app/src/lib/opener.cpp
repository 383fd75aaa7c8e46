/*
 * Hands a link to `xdg-open` as a single argument, with no shell in between, and blocks until that
 * program ends. A failed spawn, a failed wait and a non-zero exit each become an error text.
 */
#include "app/lib/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace app {

std::expected<void, std::string> open_with_system(std::string_view link) {
  std::string program = "xdg-open";
  std::string argument(link);
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // Returns the error number itself, so `spawned` is read below, not `errno`.
  const int spawned = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  std::fill(argument.begin(), argument.end(), '\0');
  if (spawned != 0)
    return std::unexpected("the system cannot open links: " + std::string(std::strerror(spawned)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return std::unexpected(std::string("the system cannot open links: ") + std::strerror(errno));
  // A program ended by a signal is reported the shell's way: signal 15 gives 143.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("the system could not open the mail program (xdg-open ended with status " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                           ")");
  return {};
}

}  // namespace app
