// Exception base, call stacks and reference counting.

#include <sstream>

#include <boost/stacktrace.hpp>

#include "Foundation/Exception.h"
#include "Foundation/RefCounted.h"

namespace Zentho {

Exception::Exception() = default;
Exception::Exception(const Exception& other) = default;
Exception::~Exception() = default;

std::string GetCallStack() {
    // Skip this function's own frame.
    const boost::stacktrace::stacktrace trace(1, static_cast<std::size_t>(-1));
    std::ostringstream text;
    std::size_t index = 0;
    for (const auto& frame : trace) {
        // One line for the whole stack: it usually ends up in a single log record.
        if (index > 0)
            text << "; ";
        text << '#' << index++ << ' ' << frame.address();
        const std::string name = frame.name();
        if (!name.empty())
            text << ' ' << name;
        const std::string file = frame.source_file();
        if (!file.empty())
            text << " at " << file << ':' << frame.source_line();
    }
    return text.str();
}

RefCounted::~RefCounted() = default;

void intrusive_ptr_add_ref(const RefCounted* object) {
    object->m_references.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(const RefCounted* object) {
    if (object->m_references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete object;
}

}  // namespace Zentho
