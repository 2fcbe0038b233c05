#pragma once
// The base of the maker's exception types, with the tags of the items they carry.

#include <exception>
#include <string>

#include <boost/exception/exception.hpp>

#include "Foundation/FoundationExport.h"

namespace Zentho {

// Tag of a boost::error_info<TagDescription, std::string>: what went wrong.
struct TagDescription {};
// Tag of a boost::error_info<TagCallStack, std::string>: where it went wrong.
struct TagCallStack {};

class ZENTHO_FOUNDATION_API Exception : public virtual std::exception,
                                        public virtual boost::exception {
public:
    Exception();
    Exception(const Exception& other);
    ~Exception() override;
};

// The calling thread's stack at the point of the call, innermost frame first, on one
// line: "#0 ADDRESS FUNCTION at FILE:LINE; #1 ...".
ZENTHO_FOUNDATION_API std::string GetCallStack();

}  // namespace Zentho
