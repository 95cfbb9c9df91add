// ParseURL: the small RFC 3986 parser for the node address.
//
//   ParseURL("tcp://127.0.0.1:7000/x?y#z") -> scheme "tcp", host "127.0.0.1:7000"
//   ParseURL("TCP://[::1]:7000")           -> scheme "tcp", host "[::1]:7000"
//   ParseURL("localhost:7000")             -> scheme "localhost", opaque "7000"
//   ParseURL("127.0.0.1:7000")  -> error: parse "127.0.0.1:7000": first path
//                                  segment in URL cannot contain colon
//
// The whole text is checked before anyone looks at the scheme, in this order:
// the text is cut at its first "#"; the part before it must hold no control
// byte; then the scheme (lowered), the query (kept, never checked), an opaque
// rest after "scheme:" (never checked), the colon rule for a text without a
// scheme, the host (bracket, port, then bytes and escapes, with an IPv6 zone's
// own escape rule after "%25"), the user information (bytes, then escapes),
// the path's escapes, and last the fragment's escapes. Errors read
// `parse "<text with backslash escapes>": <reason>`; the text quoted is the
// part before the "#" unless the fragment itself is at fault.
//
// Only what the node address needs is kept: scheme, opaque part, user
// information, host (with the port), path, query and fragment, all as written
// (escapes are checked, not decoded).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "tarvik/err.h"

namespace tarvik::driver::native {

struct URL {
  std::string scheme;  // lower case; empty when the text has none
  std::string opaque;  // what follows "scheme:" when no "//" follows
  std::string user;    // user information before "@", without the "@"
  std::string host;    // host and port as written, e.g. "[::1]:7000"
  std::string path;
  std::string query;
  std::string fragment;
};

code::Result<URL> ParseURL(std::string_view text);

// Quote: `text` in double quotes with backslash escapes for the quote, the
// backslash, control characters, bytes that are not UTF-8 and characters that
// do not print.
std::string Quote(std::string_view text);

}  // namespace tarvik::driver::native
