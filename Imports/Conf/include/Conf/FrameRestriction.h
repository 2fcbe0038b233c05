#pragma once

#include <cstdint>
#include <ostream>

namespace Zentho::Conf {

// Frame-size limits of a codec, in pixels.
struct FrameRestriction {
    uint32_t minWidth = 0;
    uint32_t maxWidth = 0;
    uint32_t minHeight = 0;
    uint32_t maxHeight = 0;

    friend bool operator==(const FrameRestriction& a, const FrameRestriction& b) {
        return a.minWidth == b.minWidth && a.maxWidth == b.maxWidth && a.minHeight == b.minHeight &&
               a.maxHeight == b.maxHeight;
    }
    friend bool operator!=(const FrameRestriction& a, const FrameRestriction& b) {
        return !(a == b);
    }
    friend std::ostream& operator<<(std::ostream& out, const FrameRestriction& r) {
        return out << '{' << r.minWidth << ", " << r.maxWidth << ", " << r.minHeight << ", "
                   << r.maxHeight << '}';
    }
};

}  // namespace Zentho::Conf
