// Conversions of setting texts (the module's ini values) into numbers and
// flags. Each takes the text and an output location, returns true when the
// text is accepted, and writes the output only then; a caller that is
// refused keeps its fallback. Plain functions, no engine needed.
//
// Accepted, after surrounding white space (space, \t, \n, \v, \f, \r) is
// removed:
// - string2UShort / string2ULong: an optional '+' and one or more decimal
//   digits whose value fits 16 / 64 bits unsigned. No minus sign, nothing
//   else.
// - string2Bool: a last character '0' (off) or '1' (on), before it only
//   '0' characters, and before those at most one sign: '+', or '-' when the
//   last character is '0'. So 1, 0, +1, 001 and -0 are accepted; true, on,
//   yes, -1 and the empty text are not.
#ifndef ORVO_ENGINE_SETTING_CONVERSIONS_H
#define ORVO_ENGINE_SETTING_CONVERSIONS_H

bool string2UShort(const char *text, unsigned short *out);
bool string2ULong(const char *text, unsigned long *out);
bool string2Bool(const char *text, bool *out);

#endif
