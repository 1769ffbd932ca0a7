// Prints the names of one folder as a batch planning context lists them (localized standard
// order), one per line: timed against `ls -1` by bench/batch_contents.sh.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "SorvexCore/Batch/BatchContext.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: batch_contents_harness <folder>\n");
    return 2;
  }
  std::setlocale(LC_ALL, "");
  sorvex::BatchContext context(std::nullopt, {}, [] { return false; });
  std::string out;
  for (const auto& entry : context.contents(argv[1])) {
    out += entry.name;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
