#pragma once

#include <string_view>

namespace qc::board {

// A file of the board's page, compiled into the program (the build turns
// each file of src/board/assets into a byte array; board_assets.cpp is
// generated).
struct Asset {
  std::string_view Name;         // file name, as requested under /board/
  std::string_view ContentType;  // with charset where it is text
  std::string_view Body;
};

// The asset called `name`, or nullptr.
const Asset* FindAsset(std::string_view name);

}  // namespace qc::board
