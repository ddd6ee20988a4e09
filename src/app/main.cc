// Process entry: the arguments are already UTF-8 on this platform.
#include <vector>

#include "app/quor_main.h"

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  return quor::app::quorMain(argc, args.data());
}
