// The listing table of one cursor's section of the page: a row per item, label
// and segment, painted rows in their colour, names linked to the rows of the
// addresses they name.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "html_report.hpp"

namespace sim::view {

// Where each listed address is on the page: the row of that item in the
// section being written, else in the first section that lists it.
class Anchors {
 public:
  explicit Anchors(const std::vector<HtmlReport::Snapshot> &shots);

  // "#s2-0040116e", or empty when the page lists no item at ea.
  std::string link(size_t section, ea_t ea) const;

 private:
  std::vector<std::set<ea_t>> listed_;
  std::map<ea_t, size_t> first_;
};

// The <table> of shot's items as section `section` lists them; bytes come
// from db.
void write_listing_table(std::ostream &out, const Database &db, const Anchors &anchors,
                         size_t section, const HtmlReport::Snapshot &shot);

}  // namespace sim::view
