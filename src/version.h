#pragma once

namespace vesk {

// The running version: shown in the About box, compared with the update feed, sent as user agent.
inline constexpr const char* VERSION = "1.1.0";

} // namespace vesk
