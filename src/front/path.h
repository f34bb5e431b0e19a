#pragma once
// Request-path text as the router needs it: decoding the path of a request
// target, the cleaned form that routes are matched against, and the escaped
// form for a "Location" header. Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace tarvelin::front {

// Decodes each "%" and two hexadecimal digits (either case) of raw into the
// byte they denote and stores the result in out; "+" stays "+". Returns
// false, leaving out in no useful state, when a "%" is not followed by two
// hex digits.
bool UnescapePath(std::string_view raw, std::string& out);

// The path with repeated slashes, "." and ".." segments resolved lexically:
// always rooted ("" gives "/", a missing leading "/" is added), ".." at the
// root stays at the root, and a trailing slash of p is kept unless the
// result is "/" itself.
std::string CleanPath(std::string_view p);

// p with every byte other than A-Z a-z 0-9 - _ . ~ $ & + , / : ; = @
// written as "%" and two upper-case hexadecimal digits.
std::string EscapePath(std::string_view p);

}  // namespace tarvelin::front
