#include "command_help.hpp"

#include "view_lists.hpp"

namespace sim::app {

namespace {

constexpr char MODULE_OPTION[] =
    "  --module PATH     the module to load (default: $VANTRO_MODULE, else the one\n"
    "                    installed beside vantro-sim, else the one built with it)\n";
constexpr char BASE_OPTION[] =
    "  --base ADDRESS    load a PE image at ADDRESS (hexadecimal, a multiple of\n"
    "                    0x10000) instead of its linked base; one linked where it\n"
    "                    leaves no room below 4 GiB (a 64-bit image) goes to\n"
    "                    0x00400000 (EXE) or 0x10000000 (DLL) unless this says\n"
    "                    otherwise; the first line on stderr says where it went\n";

}  // namespace

std::string show_options() {
  return std::string(
             "  --cursor PLACE    put the cursor at PLACE (event 37) and list its function;\n"
             "                    repeat it for more places, listed in turn (default: main,\n"
             "                    else the function at the entry point, else the first)\n") +
         MODULE_OPTION +
         "  --color WHEN      auto, always or never (default auto: colour when stdout is a\n"
         "                    terminal, NO_COLOR is unset and TERM is not dumb); painted\n"
         "                    lines get their 0xBBGGRR colour as a background\n"
         "  --json            the same facts as one JSON object (schema 1) on stdout\n"
         "  --html FILE       also write the run as one page: listing, flow graph and\n"
         "                    loops for each cursor; FILE is checked before any work\n" +
         BASE_OPTION;
}

std::string loops_options() {
  return std::string(
             "  --function PLACE  survey only the function that holds PLACE\n"
             "  --top N           list the first N loops (N from 1) in the order chosen\n"
             "  --sort ORDER      size (default: most instructions first), address, or\n"
             "                    function (by name, then address)\n"
             "  --forest          print each loop's whole loop-nesting forest (default:\n"
             "                    its first 4 lines, then how many loops more are inside)\n") +
         MODULE_OPTION +
         "  --json            every loop with its blocks, ranges, painted instructions\n"
         "                    and whole forest as one JSON object (schema 1) on stdout\n"
         "  --discovery       also a line counting the functions by where their starts\n"
         "                    came from (functions lists each)\n" +
         BASE_OPTION;
}

std::string view_options() {
  std::string text = std::string(
                         "  --cursor PLACE    where the cursor starts (default: main, else the\n"
                         "                    function at the entry point, else the first)\n") +
                     MODULE_OPTION + BASE_OPTION + "\nKeys:\n";
  for (const std::string &key : sim::view::viewer_keys())
    text += "  " + key + "\n";
  return text;
}

std::string functions_options() {
  return std::string(
             "  --json            the same rows as one JSON object (schema 1) on stdout\n") +
         BASE_OPTION +
         "\nColumns: start and end (the first address after it), its size in bytes, its\n"
         "chart's blocks, its loops (those the module paints), where its start came from\n"
         "(symbol, export, entry, init-fini, call-frame, call, tail-jump, relocation,\n"
         "code-address, data-pointer, gap-scan; fixture) and its name.\n";
}

}  // namespace sim::app
