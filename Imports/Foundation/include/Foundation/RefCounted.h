#pragma once
// Intrusive reference counting for objects handed out through boost::intrusive_ptr.

#include <atomic>

#include <boost/intrusive_ptr.hpp>

#include "Foundation/FoundationExport.h"

namespace Zentho {

class ZENTHO_FOUNDATION_API RefCounted {
public:
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

protected:
    RefCounted() = default;
    virtual ~RefCounted();

private:
    friend ZENTHO_FOUNDATION_API void intrusive_ptr_add_ref(const RefCounted* object);
    friend ZENTHO_FOUNDATION_API void intrusive_ptr_release(const RefCounted* object);
    mutable std::atomic<long> m_references{0};
};

ZENTHO_FOUNDATION_API void intrusive_ptr_add_ref(const RefCounted* object);
// Drops one reference and deletes the object with the last one.
ZENTHO_FOUNDATION_API void intrusive_ptr_release(const RefCounted* object);

}  // namespace Zentho
