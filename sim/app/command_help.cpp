/*
 * Assembles the option part of four commands' help as plain strings; nothing here prints or parses
 * an option, so a changed option must be edited here as well as where it is handled. Text that
 * several commands share sits in constants, and each function joins them with its own rows in the
 * order the reader sees them. Every fragment ends with a newline, so that the next one starts on a
 * fresh row and a lone "\n" between two makes an empty line. Only the viewer's key list is fetched
 * at run time.
 */
#include "command_help.hpp"

#include "view_lists.hpp"

namespace sim::app {

namespace {

// Shared by show, loops and view; functions_options leaves it out. Rows keep the layout of the
// others: two spaces before the option, descriptions from column 20, wrapped by hand.
constexpr char MODULE_OPTION[] =
    "  --module PATH     the module to load (default: $VANTRO_MODULE, else the one\n"
    "                    installed beside vantro-sim, else the one built with it)\n";
// The one fragment that all four commands include. By its rule 0x00400000 is a valid ADDRESS,
// being 0x40 times 0x10000, while 0x00401000 is not a multiple and is not.
constexpr char BASE_OPTION[] =
    "  --base ADDRESS    load a PE image at ADDRESS (hexadecimal, a multiple of\n"
    "                    0x10000) instead of its linked base; one linked where it\n"
    "                    leaves no room below 4 GiB (a 64-bit image) goes to\n"
    "                    0x00400000 (EXE) or 0x10000000 (DLL) unless this says\n"
    "                    otherwise; the first line on stderr says where it went\n";

// What loops says each loop does, and the rule behind each word.
constexpr char LOOP_TRAITS_RULES[] =
    "Under each loop of the nest: its trip count, the condition of each exit, its calls\n"
    "and the memory it walks, and its tags (--tag TAG keeps the loops with it; --sort tags\n"
    "puts tagged loops first: each crypto algorithm 8, dispatcher 4, xor and table 2,\n"
    "copy and scan 1, then largest first). Read from the instructions, nothing run:\n"
    "  induction   one instruction of the loop writes it, an add or subtract of a constant,\n"
    "              in a block that every back edge's source is dominated by\n"
    "  trip count  an induction set to a constant before the loop and compared with a\n"
    "              constant at its one exit test: the number of steps before it exits\n"
    "  xor         an xor of two different operands whose result is stored, or kept in a\n"
    "              register that every write of the loop updates (not xor r, r)\n"
    "  copy        a value loaded through an advancing pointer or index and stored\n"
    "              unchanged through another\n"
    "  scan        an exit decided by a compare of loaded data with a constant\n"
    "  table       an indexed read of a table at a constant address in data\n"
    "  dispatcher  the block that most back edges reach dominates at least 90% of the\n"
    "              loop's blocks (the flattening score: the share it dominates) and\n"
    "              switches on a state that the loop sets to constants in 2 blocks or\n"
    "              more: through a jump table to 4 blocks or more, or by compares with\n"
    "              4 constants or more\n"
    "  crypto:NAME a constant of a known algorithm as an immediate or displacement (or\n"
    "              its negation): tea 0x9e3779b9, crc32 0xedb88320 0x04c11db7, crc32c,\n"
    "              fnv 0x01000193, md5, sha1 and sha256 round constants, murmur; a table\n"
    "              read of the AES S-box or a T-table, the CRC-32, MD5 or SHA-256 tables;\n"
    "              rc4: 256 iterations swapping two bytes of memory\n";

}  // namespace

// The wording "repeat it" and "for each cursor" belongs together: --cursor may be given several
// times here, whereas view_options describes one starting place.
std::string show_options() {
  // The first piece is wrapped in std::string because two character arrays cannot be added with +.
  // From there each + has a string on its left, so constants and literals can follow in any order;
  // the same holds in the functions below.
  return std::string(
             "  --cursor PLACE    put the cursor at PLACE (event 37) and list its function;\n"
             "                    repeat it for more places, listed in turn (default: main,\n"
             "                    else the function at the entry point, else the first)\n") +
         MODULE_OPTION +
         "  --color WHEN      auto, always or never (default auto: colour when stdout is a\n"
         "                    terminal, NO_COLOR is unset and TERM is not dumb); painted\n"
         "                    lines get their 0xBBGGRR colour as a background\n"
         "  --json            the same facts as one JSON object (schema 2) on stdout\n"
         "  --html FILE       also write the run as one page: listing, flow graph and\n"
         "                    loops for each cursor; FILE is checked before any work\n" +
         BASE_OPTION;
}

// The loop rules come last, behind an empty line, because the --sort row says "ranked as below"
// and relies on them following.
std::string loops_options() {
  // The words listed at --tag are the tags that LOOP_TRAITS_RULES explains. A tag added or renamed
  // has to change in both places, and in the ranking that the rules give for --sort tags.
  return std::string(
             "  --function PLACE  survey only the function that holds PLACE\n"
             "  --top N           list the first N loops (N from 1) in the order chosen\n"
             "  --sort ORDER      size (default: most instructions first), address,\n"
             "                    function (by name, then address), or tags (tagged\n"
             "                    loops first, ranked as below)\n"
             "  --tag TAG         only the loops that carry TAG (xor, copy, scan, table,\n"
             "                    dispatcher, crypto, or one crypto:NAME)\n"
             "  --no-traits       leave out what each loop does (tags, trip counts, exits,\n"
             "                    calls, walks)\n"
             "  --forest          print each loop's whole loop-nesting forest (default:\n"
             "                    its first 4 lines, then how many loops more are inside)\n"
             "  --workers N       survey in N worker processes, each its own module session\n"
             "                    (1 to 1024; 1: one session in this process; default: as\n"
             "                    many as the threads (--threads, else the CPUs allowed),\n"
             "                    one per 256 functions at most); the output is the same\n"
             "                    either way\n") +
         MODULE_OPTION +
         "  --json            every loop with its blocks, ranges, painted instructions\n"
         "                    and whole forest as one JSON object (schema 2) on stdout\n"
         "  --discovery       also a line counting the functions by where their starts\n"
         "                    came from (functions lists each)\n" +
         BASE_OPTION + "\n" + LOOP_TRAITS_RULES;
}

// Differs from its neighbours in being built in steps: the fixed part ends with the "Keys:"
// heading, and the loop then appends one row for each key.
std::string view_options() {
  std::string text = std::string(
                         "  --cursor PLACE    where the cursor starts (default: main, else the\n"
                         "                    function at the entry point, else the first)\n") +
                     MODULE_OPTION + BASE_OPTION + "\nKeys:\n";
  // The rows come from viewer_keys(), in its order, so this help needs no edit when a key changes
  // there. Each entry supplies its own text and gets only the indent and the newline here; an
  // empty list would leave the heading alone.
  for (const std::string &key : sim::view::viewer_keys())
    text += "  " + key + "\n";
  return text;
}

// After the options comes a legend for the output's columns, since the rows are described nowhere
// else in this text. The origins in brackets are the words a reader meets in the output, so they
// must be spelled as the command prints them.
std::string functions_options() {
  // End is exclusive, so size is end minus start: a function from 0x1000 to 0x1010 has 16 bytes,
  // and its last byte is at 0x100f.
  return std::string(
             "  --json            the same rows as one JSON object (schema 1) on stdout\n") +
         BASE_OPTION +
         "\nColumns: start and end (the first address after it), its size in bytes, its\n"
         "chart's blocks, its loops (those the module paints), where its start came from\n"
         "(symbol, export, entry, init-fini, call-frame, call, tail-jump, relocation,\n"
         "code-address, data-pointer, gap-scan; fixture) and its name.\n";
}

}  // namespace sim::app
