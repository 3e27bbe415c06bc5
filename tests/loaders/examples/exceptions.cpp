// A small C++ program with exceptions and templates: its catch blocks are
// reached only from the unwinder, through the landing pads of its call-site
// tables, and one of them holds a loop.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

template <typename T>
T total(const std::vector<T> &values) {
  T sum{};
  for (const T &value : values)
    sum += value;
  return sum;
}

template <typename K, typename V>
V count_of(const std::map<K, V> &counts, const K &key) {
  auto found = counts.find(key);
  return found == counts.end() ? V{} : found->second;
}

__attribute__((noinline)) int parse(const char *text) {
  if (!text || !*text)
    throw std::invalid_argument("empty");
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end)
    throw std::out_of_range(text);
  return static_cast<int>(value);
}

// The catch block retries with ever shorter prefixes: a loop that only the
// landing pad reaches.
__attribute__((noinline)) int parse_or_retry(const std::string &text) {
  try {
    return parse(text.c_str());
  } catch (const std::exception &error) {
    int retried = 0;
    for (size_t length = text.size(); length > 0; --length) {
      std::string prefix = text.substr(0, length - 1);
      if (!prefix.empty() && prefix.back() >= '0' && prefix.back() <= '9')
        retried += static_cast<int>(length);
    }
    std::fprintf(stderr, "%s: retried %d\n", error.what(), retried);
    return retried;
  }
}

int main(int argc, char **argv) {
  std::vector<int> numbers;
  std::vector<double> halves;
  std::map<std::string, int> seen;
  for (int i = 1; i < argc; ++i) {
    const int value = parse_or_retry(argv[i]);
    numbers.push_back(value);
    halves.push_back(value * 0.5);
    ++seen[argv[i]];
  }
  std::printf("%d %g %d\n", total(numbers), total(halves),
              count_of(seen, std::string(argc > 1 ? argv[1] : "")));
  return 0;
}
