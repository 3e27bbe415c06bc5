// vantro-sim on Linux: every subcommand, ELF images and corpus surveys included.
#include <malloc.h>

#include <optional>

#include "cli.hpp"
#include "command_help.hpp"
#include "commands.hpp"
#include "elf_database.hpp"
#include "survey_commands.hpp"
#include "worker_threads.hpp"

int main(int argc, char **argv) {
  using namespace sim::app;
  // Fixed thresholds: left to adapt, they grow with the first large block
  // freed (the file, a big chart) until a decoding thread's heap keeps tens
  // of megabytes it no longer uses, for the whole run.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  FrontEnd front_end;
  front_end.subcommands = {
      {"show",
       "show BINARY [--cursor PLACE]... [--module PATH] [--color auto|always|never] [--json] "
       "[--html FILE] [--base ADDRESS]",
       "moves the cursor to each place (event 37) and lists the function there as painted",
       show_command, show_options},
      {"loops",
       "loops BINARY [--function PLACE] [--top N] [--sort size|address|function|tags] [--tag TAG] "
       "[--no-traits] [--forest] [--workers N] [--module PATH] [--json] [--discovery] "
       "[--base ADDRESS]",
       "every loop of every function as the module paints it, as a table or JSON, with what each "
       "loop does (not with --no-traits)",
       loops_command, loops_options},
      {"view", "view BINARY [--cursor PLACE] [--module PATH] [--base ADDRESS]",
       "a full-screen listing of the whole image; the loop lights up as the cursor moves",
       view_command, view_options},
      {"functions", "functions BINARY [--json] [--base ADDRESS]",
       "every function: start, end, size, blocks, loops and where its start came from",
       functions_command, functions_options},
      {"survey", sim::survey::SURVEY_USAGE, sim::survey::SURVEY_SUMMARY,
       sim::survey::survey_command, sim::survey::survey_options},
      {"survey-merge", sim::survey::SURVEY_MERGE_USAGE, sim::survey::SURVEY_MERGE_SUMMARY,
       sim::survey::survey_merge_command},
      {"query", sim::survey::QUERY_USAGE, sim::survey::QUERY_SUMMARY, sim::survey::query_command,
       sim::survey::query_options},
  };
  front_end.no_argument = main_job;
  front_end.elf_loader = elf_loader();
  front_end.set_threads = [](const char *count) {
    const std::optional<unsigned> threads = sim::parse_thread_count(count);
    if (threads)
      sim::set_thread_count(*threads);
    return threads.has_value();
  };
  return run_cli(argc, argv, front_end);
}
