// The bounds tables of docs/limits.md, written from the constants that set them (`--limits FILE`):
// scripts/check-docs fails when the document's tables differ, and writes them in with --regenerate.
#pragma once

#include <string>

namespace devhost {

// Each table between "<!-- generated: NAME -->" and "<!-- end: NAME -->", as the document holds it.
std::string limits_markdown();

}  // namespace devhost
