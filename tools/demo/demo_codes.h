// What the demo tells a user about a result code of the library: its name
// and what to do about it.
#ifndef ORAVEX_TOOLS_DEMO_DEMO_CODES_H_
#define ORAVEX_TOOLS_DEMO_DEMO_CODES_H_

#include <cstdint>
#include <string>

namespace oravex_demo {

// "-3 OX_E_INCONSISTENT: a log or the shared state fails validation; run
// oxlog verify <event_log>" for a negative code; the bare number otherwise.
std::string DescribeResult(std::int64_t code, const std::string& event_log);

}  // namespace oravex_demo

#endif  // ORAVEX_TOOLS_DEMO_DEMO_CODES_H_
