// The corpus subcommands of vantro-sim: survey, survey-merge and query.
#pragma once

#include <string>
#include <vector>

namespace sim::survey {

using Args = std::vector<std::string>;

int survey_command(const Args &args);
int survey_merge_command(const Args &args);
int query_command(const Args &args);

// Their usage and summary lines, for the command table.
extern const char SURVEY_USAGE[], SURVEY_SUMMARY[];
extern const char SURVEY_MERGE_USAGE[], SURVEY_MERGE_SUMMARY[];
extern const char QUERY_USAGE[], QUERY_SUMMARY[];
// Every option of survey and of query, for their --help (cli.hpp's Subcommand).
std::string survey_options();
std::string query_options();

// "512M", "2G", "1048576" (bytes) -> bytes; false when it is none of them.
bool parse_memory_size(const std::string &text, uint64_t &bytes);
// "2/4" -> index 1 of 4; false unless 1 <= I <= N.
bool parse_shard(const std::string &text, size_t &index, size_t &count);

}  // namespace sim::survey
