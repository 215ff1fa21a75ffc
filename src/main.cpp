#include "cli/dispatcher.h"

int main(int argc, char** argv) { return vantle::cli::run(argc, argv); }
