// Control characters written out, for names that a tool lists to the model.
//
// Pure and thread-safe.
#ifndef TOLVO_LIB_BASE_ESCAPE_H_
#define TOLVO_LIB_BASE_ESCAPE_H_

#include <string>
#include <string_view>

namespace tolvo::utf8 {

// `s` with each control character (utf8::control_length) written out as an
// escape, \n, \r or \t, else \u{hex}, so a name holding one stays on its own
// line of a listing; all else unchanged.
std::string escape_controls(std::string_view s);

}  // namespace tolvo::utf8

#endif  // TOLVO_LIB_BASE_ESCAPE_H_
