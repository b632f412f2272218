// A Windows command line split into words, the way the system's own
// CommandLineToArgvW splits it. Only the Win32 side uses it, but it is
// portable code, built on every system so that the native tests check it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// The words of line, the program name first (empty when line is empty).
/// Blanks and tabs separate words outside quotes. Backslashes are literal
/// unless they stand before a quote: 2n of them give n and the quote opens or
/// closes quoting, 2n+1 give n and a literal quote; inside quotes a run of
/// quotes gives one literal quote for every third. The program name follows
/// rules of its own: it runs to the next quote when it starts with one, else
/// to the first blank, and backslashes and quotes mean nothing in it.
std::vector<std::u16string> splitCommandLine(std::u16string_view line);
