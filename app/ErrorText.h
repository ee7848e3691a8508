#pragma once

#include <QString>

#include <exception>

// What the checker's exception report shows for an error: first a line for
// the shopper or clerk in front of the screen (what happened and what to
// do, in the window's language), then, after a blank line, the error's own
// message for IT (the address, the system's error, the file and line).
// Decided by the error's kind and code, never by its words.
namespace ErrorText {

// The first line alone.
QString headline(std::exception_ptr error);
// The two parts as the report shows them: headline, blank line, detail.
QString describe(std::exception_ptr error);

}  // namespace ErrorText
