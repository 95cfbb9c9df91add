// TitleCase: the method-name rule by which the runner finds an operation.
//
//   TitleCase("transferFrom")  == "TransferFrom"
//   TitleCase("a-b.c")         == "A-B.C"
//   TitleCase("balance_of")    == "Balance_of"
//
// The first character and every character after a separator becomes its
// Unicode title-case form; nothing else changes (nothing is lowered). A
// separator is an ASCII character other than a letter, a digit or "_", or a
// non-ASCII character that is Unicode white space. Bytes that are not valid
// UTF-8 are copied unchanged and separate nothing.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::exec {

std::string TitleCase(std::string_view name);

}  // namespace tarvik::exec
