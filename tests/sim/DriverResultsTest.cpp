// The one table of CUDA result codes, and NVML's, against NVIDIA's own driver libraries,
// where they have been fetched (scripts/setup.sh --real-driver): same codes, same names,
// same texts.

#include <dlfcn.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "DriverResults/DriverResults.h"

namespace {

struct Row {
    int code;
    const char* name;
    const char* text;
};

constexpr Row kTable[] = {
#define CUDA_RESULTS_TEST_ROW(constant, name, value, text) {value, #name, text},
    ZENTHO_CUDA_RESULTS(CUDA_RESULTS_TEST_ROW)
#undef CUDA_RESULTS_TEST_ROW
};

TEST(DriverResults, TheCudaTableIsWhatNvidiasDriverAnswers) {
    const std::string path = ZENTHO_SOURCE_DIR "/.deps/nvidia-driver/lib/libcuda.so.1";
    void* driver = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!driver)
        GTEST_SKIP() << "NVIDIA's libcuda.so.1 is not fetched: " << ::dlerror();
    using Lookup = int (*)(int, const char**);
    const auto name = reinterpret_cast<Lookup>(::dlsym(driver, "cuGetErrorName"));
    const auto text = reinterpret_cast<Lookup>(::dlsym(driver, "cuGetErrorString"));
    ASSERT_TRUE(name && text);
    std::set<int> listed;
    for (const Row& row : kTable) {
        SCOPED_TRACE(row.name);
        listed.insert(row.code);
        const char* real = nullptr;
        ASSERT_EQ(name(row.code, &real), 0);
        EXPECT_STREQ(real, row.name);
        ASSERT_EQ(text(row.code, &real), 0);
        EXPECT_STREQ(real, row.text);
    }
    // And no code the driver names is missing.
    for (int code = 0; code < 1000; ++code) {
        const char* real = nullptr;
        if (name(code, &real) == 0) {
            EXPECT_EQ(listed.count(code), 1u) << real;
        }
    }
    ::dlclose(driver);
}

constexpr Row kNvmlTable[] = {
#define NVML_RESULTS_TEST_ROW(constant, name, value, text) {value, #name, text},
    ZENTHO_NVML_RESULTS(NVML_RESULTS_TEST_ROW)
#undef NVML_RESULTS_TEST_ROW
};

TEST(DriverResults, TheNvmlTableIsWhatNvidiasDriverAnswers) {
    const std::string path = ZENTHO_SOURCE_DIR "/.deps/nvidia-driver/lib/libnvidia-ml.so.1";
    void* driver = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!driver)
        GTEST_SKIP() << "NVIDIA's libnvidia-ml.so.1 is not fetched: " << ::dlerror();
    using Text = const char* (*)(int);
    const auto text = reinterpret_cast<Text>(::dlsym(driver, "nvmlErrorString"));
    ASSERT_TRUE(text);
    // Later drivers' codes, which the 535 library does not know.
    const std::set<int> later = {28, 29};
    std::set<int> listed;
    for (const Row& row : kNvmlTable) {
        SCOPED_TRACE(row.name);
        listed.insert(row.code);
        EXPECT_STREQ(text(row.code), later.count(row.code) ? text(999) : row.text);
    }
    // And no code the library has a text of its own for is missing.
    for (int code = 0; code < 1000; ++code) {
        if (!listed.count(code)) {
            EXPECT_STREQ(text(code), text(999)) << code;
        }
    }
    ::dlclose(driver);
}

}  // namespace
