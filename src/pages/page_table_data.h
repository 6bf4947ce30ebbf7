// The generated part of the page table (written by ferrowyn-pagegen at build
// time); page_table.cpp is its only reader.
#pragma once

#include <cstddef>
#include <string_view>

#include "pages/page_table.h"

namespace fw::pages::data {

extern const PageEntry entries[];
extern const std::size_t entry_count;
extern const std::string_view script_hashes[];
extern const std::size_t script_hash_count;

}  // namespace fw::pages::data
