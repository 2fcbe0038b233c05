// What reading nvprobe's document costs the probe client, by the size of what it reads: a
// document of many log records, a document padded under a key the reader does not know
// (empty objects, the shape that made a reader with a parse callback quadratic), and the
// log stream's lines. Each row reads the same shape at 256 KiB, 512 KiB and 1 MiB (less
// 1 KiB, the most a document may take; the log's lines up to 4 MiB, its own limit): the time
// per MB stays the same when the reading is linear.
//
//   bench_document_reading [Google Benchmark options]

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"

namespace {

namespace ProbeDocument = Zentho::Proc::ProbeDocument;
using Zentho::Proc::ProbeAnswers;

// A record as the probe writes them, about a hundred bytes.
const ProbeAnswers::LogRecord kRecord = {
    "INFO", "Calling cuDeviceGetAttribute(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 0)"};

// The size asked for, within the size a document may take.
size_t Within(size_t bytes) {
    return std::min(bytes, ProbeDocument::kMaxDocumentBytes - 1024);
}

std::string LoggedDocument(size_t bytes) {
    ProbeAnswers answers = ProbeDocument::Baseline();
    const size_t base = ProbeDocument::Write(answers).size();
    answers.log.push_back(kRecord);
    const size_t each = ProbeDocument::Write(answers).size() - base + 1;  // and a comma
    answers.log.assign((Within(bytes) - base) / each, kRecord);
    return ProbeDocument::Write(answers);
}

std::string PaddedDocument(size_t bytes) {
    bytes = Within(bytes);
    std::string text = ProbeDocument::Write(ProbeDocument::Baseline());
    std::string padding = "\"padding\":[";
    while (padding.size() + text.size() + 2 < bytes) padding += "{},";
    padding.back() = ']';
    text.insert(1, padding + ",");
    return text;
}

void Read(benchmark::State& state, const std::string& text) {
    ProbeAnswers answers;
    for (auto _ : state) {
        const ProbeDocument::ReadResult read = ProbeDocument::Read(text, answers);
        if (!read.ok()) {
            state.SkipWithError(read.why.c_str());
            break;
        }
        benchmark::DoNotOptimize(answers);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadLoggedDocument(benchmark::State& state) {
    Read(state, LoggedDocument(static_cast<size_t>(state.range(0))));
}

void BM_ReadPaddedDocument(benchmark::State& state) {
    Read(state, PaddedDocument(static_cast<size_t>(state.range(0))));
}

// The log stream as the client keeps it: lines of one record each.
void BM_ReadLogLines(benchmark::State& state) {
    const std::string line =
        "{\"severity\":\"" + kRecord.first + "\",\"text\":\"" + kRecord.second + "\"}";
    const std::vector<std::string> lines(static_cast<size_t>(state.range(0)) / line.size(), line);
    for (auto _ : state) {
        for (const std::string& each : lines) {
            ProbeAnswers::LogRecord record;
            benchmark::DoNotOptimize(ProbeDocument::ReadLogRecord(each, record).ok());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines.size() * line.size()));
}

BENCHMARK(BM_ReadLoggedDocument)
    ->RangeMultiplier(2)
    ->Range(256 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPaddedDocument)
    ->RangeMultiplier(2)
    ->Range(256 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLogLines)
    ->RangeMultiplier(2)
    ->Range(256 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
