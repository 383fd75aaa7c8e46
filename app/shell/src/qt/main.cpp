// The desktop program: start-up and the run of the application.
#include "shell.hpp"

int main(int argc, char** argv) {
  return shell::run(argc, argv);
}
