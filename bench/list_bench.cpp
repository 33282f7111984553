// Times what the window does on the GUI thread when a register's rows arrive: the patch
// list takes the new rows and measures its columns over every one of them, for 1,000,
// 10,000 and 100,000 rows with names of the lengths and characters registers use.
//
// The reference, measured in the same run, is one copy of every row out of the row
// store: what any pass over the rows costs at least when it reads them one by one.
// usage: list_bench [Google Benchmark flags]

#include "controller/row_store.h"
#include "core/support/text.h"
#include "ui/patch_list.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <map>
#include <memory>

using brantock::strf;

namespace {

// Rows as a large register gives them: add-on files in folders, some long, a few with
// letters beyond ASCII, and the archives.
brantock::RowTable makeRows(int64_t count) {
    brantock::RowTable rows;
    rows.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        std::string name = i % 50 == 0   ? strf("patch-%lld.MPQ", static_cast<long long>(i))
                           : i % 97 == 0 ? strf("Interface/AddOns/\xc3\x9c" "bersicht/Module%lld.lua", static_cast<long long>(i))
                                         : strf("Interface/AddOns/Addon%lld/%s/file%lld.lua", static_cast<long long>(i % 300),
                                                i % 3 ? "Libs" : "Locales/enUS", static_cast<long long>(i));
        rows.add(name, brantock::PatchState::Updated, name, strf("v%llX", static_cast<long long>(i % 4096 + 1)),
                 i % 7 ? "1.5 MB" : "12.3 MB", "");
    }
    return rows;
}

void BM_ListTakesRows(benchmark::State& state) {
    auto store = std::make_shared<brantock::RowStore>();
    brantock::PatchList list = brantock::createPatchList(store, [](int) {});
    list.combined->resize(800, 400);
    const brantock::RowTable rows = makeRows(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        store->setRows(rows);
        state.ResumeTiming();
        brantock::refreshPatchList(list.list);
    }
    delete list.combined;
    state.counters["us_per_row"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CopyEveryRow(benchmark::State& state) {
    brantock::RowStore store;
    store.setRows(makeRows(state.range(0)));
    for (auto _ : state)
        for (int64_t i = 0, n = store.size(); i < n; ++i)
            benchmark::DoNotOptimize(store.row(i));
    state.counters["us_per_row"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ListTakesRows)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyEveryRow)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Prints each size's time against the reference's.
class Ratios : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nThe list taking the rows, against one copy of every row:\n");
        for (int n : {1000, 10000, 100000}) {
            double list = seconds[strf("BM_ListTakesRows/%d", n)], copy = seconds[strf("BM_CopyEveryRow/%d", n)];
            if (list > 0 && copy > 0)
                std::printf("  %7d rows: %8.2f ms; copying %8.2f ms; ratio %.2f\n", n, list * 1000, copy * 1000,
                            list / copy);
        }
    }

private:
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Ratios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
