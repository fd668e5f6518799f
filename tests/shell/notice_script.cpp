// Prints the script the shell runs in the page after an update is installed, for the version
// given, so that the browser tests run the shell's own script in the real page.
#include <unistd.h>

#include "platform.hpp"
#include "update.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  veltora::shell::write_all(STDOUT_FILENO, veltora::shell::notice_script(argv[1]));
  return 0;
}
