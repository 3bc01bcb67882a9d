#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "main/app.h"
#include "main/command_line.h"

int main(int argc, char** argv) {
  // argv[0] is the program's name, when there is an argv[0] at all.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const auto done = qc::HandleCommandLine(args, std::cout, qc::ProcessEnvironment())) return *done;
#ifdef __GLIBC__
  // A large answer (a listing of every task runs to megabytes) would
  // otherwise take fresh pages from the kernel on every call and hand them
  // back after it, and each worker thread would keep a heap of its own. One
  // heap for every thread, with big blocks kept for the next call (up to
  // 32 MiB of them) rather than mapped and unmapped each time.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
  return qc::RunApp();
}
