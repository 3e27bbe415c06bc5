// vantro-sim on Windows: the replay of event scripts over fixture databases.
// ELF images and the show and loops views are the Linux front end's alone.
#include "sim_entry.hpp"

#include <exception>
#include <iostream>

#include "cli.hpp"

extern "C" int vantro_sim_main(int argc, char **argv) {
  try {
    return sim::app::run_cli(argc, argv, sim::app::FrontEnd{});
  } catch (const std::exception &e) {
    std::cerr << "vantro-sim: " << e.what() << "\n";
    return 1;
  }
}
