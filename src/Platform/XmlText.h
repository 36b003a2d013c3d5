#pragma once
// Escaping of text placed in XML attribute values and element content, and its reverse for
// the five predefined entities. Pure functions; safe from any thread.
#include <string>

namespace korvel {

// Escapes &, <, > and " so that the text stands as itself inside an element or a quoted attribute.
std::string xmlEscape(const std::string& s);

// Replaces the predefined entities (&amp; &lt; &gt; &quot; &apos;); an unknown one is kept as written.
std::string xmlUnescape(const std::string& s);

}  // namespace korvel
