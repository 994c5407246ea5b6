// Cost of the queueing calls on the job's thread, per item: the path forms (lookup, analytics
// record, queue), the item form and the deleted-item form, next to the bare lookup and the bare
// lstat they cannot go below. A consumer thread drains the queue and hands the items back settled,
// as the workers would, so the timed thread pays only for queueing. Every heap allocation made by
// the timed thread is counted and reported per item ("allocs").
//
// The job-thread goal: a path form costs at most a few microseconds of CPU beyond its lookup.
// Run with --benchmark_counters_tabular=true; PASS/WARN lines follow the table.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "foundation/FileData.h"
#include "platform/ItemLookup.h"
#include "platform/LogWriter.h"
#include "transmitter/ItemBatch.h"
#include "transmitter/SolrTransmitter.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterOptions.h"

// ---- allocation counter: every malloc family call of the counting thread ----

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {
thread_local bool t_bCounting = false;
thread_local uint64_t t_ullAllocations = 0;
} // namespace

extern "C" {
void *malloc(size_t nSize) {
    if (t_bCounting) {
        ++t_ullAllocations;
    }
    return __libc_malloc(nSize);
}
void *calloc(size_t nCount, size_t nSize) {
    if (t_bCounting) {
        ++t_ullAllocations;
    }
    return __libc_calloc(nCount, nSize);
}
void *realloc(void *pBlock, size_t nSize) {
    if (t_bCounting) {
        ++t_ullAllocations;
    }
    return __libc_realloc(pBlock, nSize);
}
void *memalign(size_t nAlignment, size_t nSize) {
    if (t_bCounting) {
        ++t_ullAllocations;
    }
    return __libc_memalign(nAlignment, nSize);
}
int posix_memalign(void **ppBlock, size_t nAlignment, size_t nSize) {
    if (t_bCounting) {
        ++t_ullAllocations;
    }
    *ppBlock = __libc_memalign(nAlignment, nSize);
    return *ppBlock ? 0 : 12;
}
void *aligned_alloc(size_t nAlignment, size_t nSize) {
    if (t_bCounting) {
        ++t_ullAllocations;
    }
    return __libc_memalign(nAlignment, nSize);
}
}

namespace {

const int kFiles = 2000;
const int kQueueSize = 4096;

// Counts the allocations of the calling thread while it lives.
class CAllocationCount {
public:
    CAllocationCount() : m_ullStart(t_ullAllocations) { t_bCounting = true; }
    ~CAllocationCount() { t_bCounting = false; }
    uint64_t Count() const { return t_ullAllocations - m_ullStart; }

private:
    uint64_t m_ullStart;
};

// A folder of small files with names like those of a real share.
class CFileTree {
public:
    CFileTree() {
        char szTemplate[] = "/tmp/idx-queueing-bench-XXXXXX";
        const char *szRoot = mkdtemp(szTemplate);
        if (szRoot == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        m_strRoot = szRoot;
        m_strFolder = m_strRoot + "/projects/2024/quarterly";
        FXFile::CreateDirectory(m_strFolder, true);
        for (int i = 0; i < kFiles; ++i) {
            std::string strPath = m_strFolder + "/report section " + std::to_string(i) + ".txt";
            FXFile::WriteWholeFile(strPath, "some text of a report\n");
            m_vecPaths.push_back(strPath);
            m_vecGonePaths.push_back(strPath + ".gone");
        }
    }
    ~CFileTree() { FXFile::RemoveDirectoryTree(m_strRoot); }

    const std::string &Path(size_t nIndex) const { return m_vecPaths[nIndex % m_vecPaths.size()]; }
    // A path beside the files where nothing is.
    const std::string &GonePath(size_t nIndex) const {
        return m_vecGonePaths[nIndex % m_vecGonePaths.size()];
    }
    const std::string &Folder() const { return m_strFolder; }

private:
    std::string m_strRoot;
    std::string m_strFolder;
    std::vector<std::string> m_vecPaths;
    std::vector<std::string> m_vecGonePaths;
};

CFileTree &Tree() {
    static CFileTree tree;
    return tree;
}

// A transmitter with its queue made and no workers: a drain thread takes what is queued and
// hands it back settled, as workers do after sending.
class CBenchTransmitter : public CSolrTransmitter {
public:
    CBenchTransmitter() {
        m_ptrSolrTransmitterPrivate->m_ptrOptions->SetAppGUID(
            "6f1d2c9e-0d1b-4a57-9c55-1f5e1a0b7c42");
        m_ptrSolrTransmitterPrivate->Queue().Create(kQueueSize);
        // The drain thread serves the queue as one worker would.
        m_ptrSolrTransmitterPrivate->Queue().SetWorkers(1);
        m_drain = std::thread([this] { Drain(); });
    }
    ~CBenchTransmitter() override {
        m_bStop = true;
        m_drain.join();
        // What is left is taken and settled like the rest, so that the batch's end has no
        // failures to log.
        CItemBatch batch(*m_ptrSolrTransmitterPrivate);
        batch.TakeFromQueue(kQueueSize);
        batch.SentAll();
    }

private:
    void Drain() {
        CSettledItems lstSettled;
        while (!m_bStop.load()) {
            {
                CItemBatch batch(*m_ptrSolrTransmitterPrivate, lstSettled);
                batch.TakeFromQueue(1000);
                if (batch.IsEmpty()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                batch.SentAll();
            }
            // Settled, as a worker's batch hands them back: the job thread's appends free them.
            m_ptrSolrTransmitterPrivate->Queue().ReturnSettled(lstSettled);
        }
    }

    std::atomic<bool> m_bStop{false};
    std::thread m_drain;
};

// The CPU time per item of each benchmark, to print the verdict at the end.
std::map<std::string, double> &CpuPerItem() {
    static std::map<std::string, double> mapValues;
    return mapValues;
}

void Finish(benchmark::State &state, const CAllocationCount &count) {
    const double dItems = static_cast<double>(state.iterations());
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(count.Count()) / dItems);
    state.SetItemsProcessed(state.iterations());
}

void BM_Lstat(benchmark::State &state) {
    CFileTree &tree = Tree();
    size_t nIndex = 0;
    CAllocationCount count;
    for (auto _ : state) {
        struct stat status;
        benchmark::DoNotOptimize(lstat(tree.Path(nIndex++).c_str(), &status));
    }
    Finish(state, count);
}
BENCHMARK(BM_Lstat);

void BM_Lookup(benchmark::State &state) {
    CFileTree &tree = Tree();
    size_t nIndex = 0;
    CBasicPathEnumerator enumerator;
    CAllocationCount count;
    for (auto _ : state) {
        const std::string &strPath = tree.Path(nIndex++);
        CItemPtr ptrItem;
        benchmark::DoNotOptimize(enumerator.GetItemByPath(strPath, strPath, ptrItem));
    }
    Finish(state, count);
}
BENCHMARK(BM_Lookup);

// Queues one item per iteration through fnQueue(transmitter, tree, index) and stops at the first
// error.
template <typename FnQueue> void RunQueueing(benchmark::State &state, FnQueue fnQueue) {
    CFileTree &tree = Tree();
    CBenchTransmitter transmitter;
    size_t nIndex = 0;
    CAllocationCount count;
    for (auto _ : state) {
        CKyError error = fnQueue(transmitter, tree, nIndex++);
        if (error.IsError()) {
            state.SkipWithError(error.AsString().c_str());
            break;
        }
    }
    Finish(state, count);
}

// The form a scan calls for each entry: item path and parent path.
void BM_QueuePathAndParent(benchmark::State &state) {
    RunQueueing(state, [](CBenchTransmitter &transmitter, CFileTree &tree, size_t nIndex) {
        return transmitter.BuildAndAddToQueue(tree.Path(nIndex), tree.Folder(), 3, 40960, false,
                                              false);
    });
}
BENCHMARK(BM_QueuePathAndParent);

void BM_QueuePathWithAddInfo(benchmark::State &state) {
    RunQueueing(state, [](CBenchTransmitter &transmitter, CFileTree &tree, size_t nIndex) {
        return transmitter.BuildAndAddToQueue(tree.Path(nIndex), CAnalyticsItemAddInfoPtr(), false);
    });
}
BENCHMARK(BM_QueuePathWithAddInfo);

// The item form with an item the caller looked up itself: the lookup is inside the loop, so
// the figure is comparable with the path forms.
void BM_QueueLookedUpItem(benchmark::State &state) {
    CBasicPathEnumerator enumerator;
    RunQueueing(state,
                [&enumerator](CBenchTransmitter &transmitter, CFileTree &tree, size_t nIndex) {
                    const std::string &strPath = tree.Path(nIndex);
                    CItemPtr ptrItem;
                    enumerator.GetItemByPath(strPath, strPath, ptrItem);
                    return transmitter.BuildAndAddToQueue(ptrItem, 3, 40960, false, false,
                                                          CAnalyticsItemAddInfoPtr());
                });
}
BENCHMARK(BM_QueueLookedUpItem);

void BM_QueueDeleted(benchmark::State &state) {
    RunQueueing(state, [](CBenchTransmitter &transmitter, CFileTree &tree, size_t nIndex) {
        return transmitter.BuildAndAddDeletedItemsToQueue(tree.GonePath(nIndex));
    });
}
BENCHMARK(BM_QueueDeleted);

// Keeps each benchmark's CPU time per item for the verdict.
class CVerdictReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &vecRuns) override {
        for (const Run &run : vecRuns) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // Every benchmark here reports in nanoseconds.
                CpuPerItem()[run.run_name.function_name] = run.GetAdjustedCPUTime() / 1000.0;
            }
        }
        ConsoleReporter::ReportRuns(vecRuns);
    }
};

} // namespace

int main(int argc, char **argv) {
    // The transmitter's end of job runs when each benchmark's transmitter goes; with no engine
    // configured it only logs errors, and those lines are no part of the figures.
    if (auto ptrWriter = boost::dynamic_pointer_cast<CRedirectableLogWriter>(g_ptrLogWriter)) {
        ptrWriter->Redirect(CLogWriterInterfacePtr());
    }
    benchmark::Initialize(&argc, argv);
    CVerdictReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The job thread's own share of a path form: what it costs beyond the lookup.
    const double kGoalMicroseconds = 3.0;
    const std::map<std::string, double> &mapCpu = CpuPerItem();
    auto itLookup = mapCpu.find("BM_Lookup");
    auto itLstat = mapCpu.find("BM_Lstat");
    if (itLookup != mapCpu.end() && itLstat != mapCpu.end()) {
        std::printf("lookup: %.2f us per item, of which lstat %.2f us\n", itLookup->second,
                    itLstat->second);
    }
    for (const char *szName :
         {"BM_QueuePathAndParent", "BM_QueuePathWithAddInfo", "BM_QueueLookedUpItem"}) {
        auto it = mapCpu.find(szName);
        if (it == mapCpu.end() || itLstat == mapCpu.end()) {
            continue;
        }
        const double dBeyond = it->second - itLstat->second;
        // The ratio to the lstat of the same run shows the cost apart from how busy the machine
        // is; the difference is what the goal is set on.
        std::printf("%s %s: %.2f us per item on the job thread, %.2f us beyond the lstat "
                    "(goal %.1f), %.2f times the lstat\n",
                    dBeyond <= kGoalMicroseconds ? "PASS" : "WARN", szName, it->second, dBeyond,
                    kGoalMicroseconds, it->second / itLstat->second);
    }
    return 0;
}
