// The application's entry.
#include "app/run.h"

int main(int argc, char** argv) {
  qv::app::run(argc, argv);
  return 0;
}
