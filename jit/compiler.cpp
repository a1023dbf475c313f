#include "jit/compiler.hpp"

#include <dlfcn.h>
#include <link.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/Config/llvm-config.h>
#include <llvm/ExecutionEngine/Orc/ExecutionUtils.h>
#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PassTimingInfo.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Passes/StandardInstrumentations.h>
#include <llvm/Support/ErrorHandling.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/Timer.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/TargetParser/Host.h>
#include <llvm/Transforms/Scalar/EarlyCSE.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "base/interrupt.hpp"
#include "base/refusal.hpp"
#include "jit/cache.hpp"
#include "jit/codegen.hpp"

namespace vor::jit {
namespace {

namespace orc = llvm::orc;

void consume(llvm::Error error) { llvm::consumeError(std::move(error)); }

// LLVM reports running out of memory (an allocation of its own that failed)
// and its other fatal errors through process-wide handlers that, left as
// they are, print "LLVM ERROR: ..." and abort the process. While a
// compilation runs they throw instead, so that the compilation fails as
// any other would: COMPILE raises (MemoryError for memory), ADAPT keeps the
// program interpreted. Installed per compilation (compilations run one at a
// time), so LLVM's other users in the process keep its defaults.
struct LlvmOutOfMemory : std::bad_alloc {
  const char* what() const noexcept override { return "the compiler ran out of memory"; }
};

[[noreturn]] void throw_out_of_memory(void*, const char*, bool) { throw LlvmOutOfMemory(); }

[[noreturn]] void throw_fatal_error(void*, const char* reason, bool) {
  throw std::runtime_error(std::format("the compiler failed: {}", reason));
}

// The C library's entry that returns (allocating on first use) the calling
// thread's block of a module's thread-local storage.
struct TlsIndex {
  unsigned long module, offset;
};
extern "C" void* __tls_get_addr(TlsIndex*);

// Allocates the calling thread's thread-local storage of every loaded module
// that has some (a no-op for blocks allocated already).
void allocate_thread_locals() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr) {
          TlsIndex index{info->dlpi_tls_modid, 0};
          __tls_get_addr(&index);
        }
        return 0;
      },
      nullptr);
}

class FailuresThrow {
 public:
  FailuresThrow() {
    llvm::install_bad_alloc_error_handler(&throw_out_of_memory, nullptr);
    llvm::install_fatal_error_handler(&throw_fatal_error, nullptr);
  }
  ~FailuresThrow() {
    llvm::remove_fatal_error_handler();
    llvm::remove_bad_alloc_error_handler();
  }
  FailuresThrow(const FailuresThrow&) = delete;
  FailuresThrow& operator=(const FailuresThrow&) = delete;
};

// scratch_function: the calling thread's scratch buffer, for kernels whose
// scratch array is too large for the stack. It grows to the largest size
// asked for and is kept for the thread's life, so a thread that runs such a
// kernel again allocates nothing. A kernel has no way to report a failure:
// running out of memory here ends the process, as running out of stack
// would.
double* thread_scratch(std::size_t bytes) noexcept {
  constexpr std::align_val_t align{64};
  struct Buffer {
    void* data = nullptr;
    std::size_t bytes = 0;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { ::operator delete(data, align); }
  };
  thread_local Buffer buffer;
  if (bytes > buffer.bytes) {
    ::operator delete(buffer.data, align);
    buffer.data = ::operator new(bytes, align, std::nothrow);
    buffer.bytes = buffer.data == nullptr ? 0 : bytes;
    if (buffer.data == nullptr) {
      std::fputs("vor: no memory for a kernel's scratch array\n", stderr);
      std::abort();
    }
  }
  return static_cast<double*>(buffer.data);
}

// The process-wide JIT: created on first use and never destroyed (kernels may
// outlive every other static object). `math` holds the C library functions
// under both their opaque and standard names, and glibc's vector variants.
struct Engine {
  std::unique_ptr<orc::LLJIT> jit;
  orc::JITDylib* math = nullptr;
  orc::JITTargetMachineBuilder machine{llvm::Triple()};
  std::string host;
  bool has_avx2 = false;
  bool has_avx512 = false;
  bool has_vector_math = false;
  std::atomic<std::uint64_t> next_library{0};
  std::mutex compiling;  // one compilation at a time
};

Engine* start_engine() {
  llvm::InitializeNativeTarget();
  llvm::InitializeNativeTargetAsmPrinter();
  auto machine = orc::JITTargetMachineBuilder::detectHost();
  if (!machine) {
    consume(machine.takeError());
    return nullptr;
  }
  auto jit = orc::LLJITBuilder().setJITTargetMachineBuilder(*machine).create();
  if (!jit) {
    consume(jit.takeError());
    return nullptr;
  }
  auto* engine = new Engine();
  engine->jit = std::move(*jit);
  engine->machine = std::move(*machine);
  auto math = engine->jit->createJITDylib("vor.math");
  if (!math) {
    consume(math.takeError());
    return nullptr;
  }
  engine->math = &*math;
  // The C library functions of the operation table, as the process (and so
  // the interpreter) links them.
  orc::SymbolMap symbols;
  auto define = [&](std::string_view name) {
    void* address = ::dlsym(RTLD_DEFAULT, std::string(name).c_str());
    if (address == nullptr) return false;
    symbols[engine->jit->mangleAndIntern(opaque_name(name))] =
        orc::ExecutorSymbolDef(orc::ExecutorAddr::fromPtr(address), llvm::JITSymbolFlags::Exported);
    return true;
  };
  for (const OpInfo& row : ops) {
    if (row.form == EmitForm::custom || row.form == EmitForm::intrinsic) continue;
    if (!define(row.emit)) return nullptr;
  }
  if (!define(paired_function)) return nullptr;
  symbols[engine->jit->mangleAndIntern(scratch_function)] = orc::ExecutorSymbolDef(
      orc::ExecutorAddr::fromPtr(&thread_scratch), llvm::JITSymbolFlags::Exported);
  if (auto error = engine->math->define(orc::absoluteSymbols(std::move(symbols)))) {
    consume(std::move(error));
    return nullptr;
  }
  // glibc's vector math, for the vector library option; without it the
  // option falls back to the C library.
  auto vector_math = orc::DynamicLibrarySearchGenerator::Load(
      "libmvec.so.1", engine->jit->getDataLayout().getGlobalPrefix());
  if (vector_math) {
    engine->math->addGenerator(std::move(*vector_math));
    engine->has_vector_math = true;
  } else {
    consume(vector_math.takeError());
  }
  const auto& features = engine->machine.getFeatures().getFeatures();
  std::string feature_text;
  for (const std::string& feature : features) {
    feature_text += feature + ",";
    if (feature == "+avx2") engine->has_avx2 = true;
    if (feature == "+avx512f") engine->has_avx512 = true;
  }
  engine->host = std::format("{} {} {} LLVM {}",
                             engine->machine.getTargetTriple().str(),
                             engine->machine.getCPU(),
                             feature_text,
                             LLVM_VERSION_STRING);
  return engine;
}

Engine& engine() {
  static Engine* const started = start_engine();
  if (started == nullptr) refuse(errc::jit_target);
  return *started;
}

llvm::CodeGenOptLevel codegen_level(Level level) {
  switch (level) {
    case Level::O0: return llvm::CodeGenOptLevel::None;
    case Level::O1: return llvm::CodeGenOptLevel::Less;
    case Level::O2: return llvm::CodeGenOptLevel::Default;
    case Level::O3: return llvm::CodeGenOptLevel::Aggressive;
  }
  return llvm::CodeGenOptLevel::Default;
}

llvm::OptimizationLevel pipeline_level(Level level) {
  switch (level) {
    case Level::O0: return llvm::OptimizationLevel::O0;
    case Level::O1: return llvm::OptimizationLevel::O1;
    case Level::O2: return llvm::OptimizationLevel::O2;
    case Level::O3: return llvm::OptimizationLevel::O3;
  }
  return llvm::OptimizationLevel::O2;
}

// Runs the module pipeline `make(builder)` returns over `module`, with
// every analysis registered and LLVM's instrumentation (pass timings).
template <typename Make>
void run_pipeline(llvm::Module& module,
                  llvm::TargetMachine& machine,
                  const llvm::PipelineTuningOptions& tuning,
                  Make make) {
  llvm::LoopAnalysisManager loops;
  llvm::FunctionAnalysisManager functions;
  llvm::CGSCCAnalysisManager cgscc;
  llvm::ModuleAnalysisManager modules;
  llvm::PassInstrumentationCallbacks callbacks;
  llvm::StandardInstrumentations instrumentation(module.getContext(), false);
  instrumentation.registerCallbacks(callbacks, &modules);
  // An interrupt cannot unwind through the pass manager: once one is asked
  // for, the remaining optional passes are skipped (the module stays valid)
  // and Interrupted is thrown after the pipeline.
  bool interrupted = false;
  callbacks.registerShouldRunOptionalPassCallback([&interrupted](llvm::StringRef, llvm::Any) {
    if (!interrupted) interrupted = interrupt_requested();
    return !interrupted;
  });
  llvm::PassBuilder builder(&machine, tuning, std::nullopt, &callbacks);
  builder.registerModuleAnalyses(modules);
  builder.registerCGSCCAnalyses(cgscc);
  builder.registerFunctionAnalyses(functions);
  builder.registerLoopAnalyses(loops);
  builder.crossRegisterProxies(loops, functions, cgscc, modules);
  llvm::ModulePassManager pipeline = make(builder);
  pipeline.run(module, modules);
  if (interrupted) throw Interrupted();
}

// Runs the IR pipeline over `module`, with the options' vectorisers.
void optimise(llvm::Module& module,
              llvm::TargetMachine& machine,
              const Options& options,
              Level level) {
  llvm::PipelineTuningOptions tuning;
  tuning.LoopVectorization = options.codegen.loop_vectorize;
  tuning.SLPVectorization = options.codegen.slp;
  tuning.LoopUnrolling = true;
  run_pipeline(module, machine, tuning, [&](llvm::PassBuilder& builder) {
    return level == Level::O0 ? builder.buildO0DefaultPipeline(llvm::OptimizationLevel::O0)
                              : builder.buildPerModuleDefaultPipeline(pipeline_level(level));
  });
}

// The fast tier's IR passes: common values of each function shared
// (EarlyCSE), nothing more. The segments of a straight split program are
// straight-line code that interning already shared; the rest of a pipeline
// finds little there and took most of the IR time.
void share_values(llvm::Module& module, llvm::TargetMachine& machine) {
  run_pipeline(module, machine, llvm::PipelineTuningOptions(), [](llvm::PassBuilder&) {
    llvm::FunctionPassManager shared;
    shared.addPass(llvm::EarlyCSEPass());
    llvm::ModulePassManager pipeline;
    pipeline.addPass(llvm::createModuleToFunctionPassAdaptor(std::move(shared)));
    return pipeline;
  });
}

// Wall-clock time of the stages of one compilation, printed to standard
// error when `on` (the time_passes option), as one line:
//   vor: IR emission 310.2 ms, verification 71.0 ms, ... (866 functions, ...)
class Stopwatch {
 public:
  explicit Stopwatch(bool on) : on_(on) {}
  void lap(const char* stage) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    text_ += std::format("{}{} {:.1f} ms",
                         text_.empty() ? "" : ", ",
                         stage,
                         std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
  }
  void report(const std::string& what) const {
    if (on_) llvm::errs() << "vor: " << text_ << " (" << what << ")\n";
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

// Points per chunk: the stated lane width, else the host's vector width in
// doubles (8 with AVX-512, 4 with AVX2, else 2).
std::uint32_t host_width(const Engine& engine) {
  return engine.has_avx512 ? 8 : engine.has_avx2 ? 4 : 2;
}

std::uint32_t chunk_width(const Engine& engine, const Options& options) {
  if (options.codegen.lanes.width_ != 0) return options.codegen.lanes.width_;
  return host_width(engine);
}

// The names of glibc's vector variants at `width` lanes on this host
// (e.g. "_ZGVeN8"), or empty where it has none.
std::string vector_prefix(const Engine& engine, std::uint32_t width) {
  if (width == 2) return "_ZGVbN2";
  if (width == 4 && engine.has_avx2) return "_ZGVdN4";
  if (width == 8 && engine.has_avx512) return "_ZGVeN8";
  return {};
}

// Compiles the program to a relocatable object for this host.
// The highest level whose IR passes change a program's code. A split
// program is many small straight-line functions whose values interning has
// already shared: O1's passes do for them what O2's do, in less time, so
// its passes stop at O1.
Level top_level(bool split) { return split ? Level::O1 : Level::O3; }

std::vector<char> compile_object(Engine& engine,
                                 const lower::Program& program,
                                 const Options& options,
                                 Level level,
                                 VecLib veclib,
                                 std::size_t split_items,
                                 std::size_t loop_items,
                                 std::size_t fast_items,
                                 std::uint32_t exact_repetitions) {
  Stopwatch stages(options.time_passes);
  llvm::LLVMContext context;
  EmitSettings settings;
  settings.width = chunk_width(engine, options);
  // Split programs run blocks of the stated width, or of the host's when the
  // width is 1 (one point still runs every segment once).
  settings.block = settings.width > 1 ? settings.width : host_width(engine);
  if (split_items != lower::default_split_items) {
    settings.split_items = split_items;
    settings.segment_steps = std::min(split_items, lower::default_segment_steps);
    settings.segment_items = std::min(split_items, lower::default_segment_items);
  }
  settings.loop_items = loop_items;
  if (veclib == VecLib::LIBMVEC && engine.has_vector_math) {
    settings.vector_prefix = vector_prefix(engine, settings.width);
    // A loop at one point runs its repetitions as vectors of the host's
    // width, with the vector variants (cache_key says so).
    settings.repetitions = host_width(engine);
    settings.repetition_prefix = vector_prefix(engine, settings.repetitions);
    if (settings.repetition_prefix.empty()) settings.repetitions = 1;
  }
  if (exact_repetitions > 1) {
    settings.repetitions = exact_repetitions;
    settings.repetition_prefix.clear();
  }
  EmitSummary summary;
  std::unique_ptr<llvm::Module> module = emit_module(context, program, settings, &summary);
  stages.lap("IR emission");
  // Between stages, an interrupt ends the compilation (base/interrupt.hpp);
  // code generation itself runs to its end.
  check_interrupt();
  // A huge split program takes the fast tier: see fast_straight_items.
  const bool fast = summary.split && summary.straight_items > fast_items;
  orc::JITTargetMachineBuilder builder = engine.machine;
  builder.setCodeGenOptLevel(fast ? llvm::CodeGenOptLevel::None
                                  : codegen_level(options.codegen.codegen_level));
  llvm::TargetOptions target_options;
  target_options.AllowFPOpFusion = llvm::FPOpFusion::Strict;  // fuse only llvm.fma
  builder.setOptions(target_options);
  auto machine = builder.createTargetMachine();
  if (!machine) {
    consume(machine.takeError());
    refuse(errc::jit_target);
  }
  module->setDataLayout((*machine)->createDataLayout());
  module->setTargetTriple((*machine)->getTargetTriple());
  for (llvm::Function& function : *module) {
    if (function.isDeclaration()) continue;
    function.addFnAttr("target-cpu", (*machine)->getTargetCPU());
    function.addFnAttr("target-features", (*machine)->getTargetFeatureString());
  }
  if (llvm::verifyModule(*module, nullptr)) refuse(errc::jit_verify);
  stages.lap("verification");
  check_interrupt();

  {
    // Pass timings: the switch is LLVM's global, safe to flip because
    // compilations run one at a time; reset on every exit.
    struct Timing {
      explicit Timing(bool on) : on(on) { llvm::TimePassesIsEnabled = on; }
      ~Timing() {
        if (!on) return;
        llvm::reportAndResetTimings(&llvm::errs());
        llvm::TimePassesIsEnabled = false;
      }
      bool on;
    } timing(options.time_passes);
    if (fast) {
      share_values(*module, **machine);
    } else {
      level = std::min(level, top_level(summary.split));
      optimise(*module, **machine, options, level);
    }
    stages.lap("IR passes");

    llvm::SmallVector<char, 0> buffer;
    {
      llvm::raw_svector_ostream stream(buffer);
      llvm::legacy::PassManager codegen;
      if ((*machine)->addPassesToEmitFile(
              codegen, stream, nullptr, llvm::CodeGenFileType::ObjectFile)) {
        refuse(errc::jit_module);
      }
      codegen.run(*module);
    }
    stages.lap("code generation");
    stages.report(std::format("{} functions, {} straight items, {} tier",
                              module->size(),
                              summary.straight_items,
                              fast ? "fast" : "full"));
    return std::vector<char>(buffer.begin(), buffer.end());
  }
}

// Links an object into a JITDylib of its own; the kernel's `code` removes it.
// Null entry when the object does not link (a damaged cache file).
rt::Kernel link(Engine& engine, std::vector<char> object, bool retain) {
  orc::ExecutionSession& session = engine.jit->getExecutionSession();
  const std::string name = std::format("vor.kernel.{}", engine.next_library++);
  auto library = engine.jit->createJITDylib(name);
  if (!library) {
    consume(library.takeError());
    return {};
  }
  orc::JITDylib* dylib = &*library;
  dylib->addToLinkOrder(*engine.math);
  auto remove = [&session](const void* held) {
    auto* dylib = const_cast<orc::JITDylib*>(static_cast<const orc::JITDylib*>(held));
    consume(session.removeJITDylib(*dylib));
  };
  std::shared_ptr<const void> code(dylib, remove);
  auto buffer =
      llvm::MemoryBuffer::getMemBufferCopy(llvm::StringRef(object.data(), object.size()), name);
  if (auto error = engine.jit->addObjectFile(*dylib, std::move(buffer))) {
    consume(std::move(error));
    return {};
  }
  auto address = engine.jit->lookup(*dylib, kernel_symbol);
  if (!address) {
    consume(address.takeError());
    return {};
  }
  rt::Kernel kernel;
  kernel.entry = address->toPtr<rt::Kernel::Entry>();
  kernel.code = std::move(code);
  if (retain) kernel.object = std::make_shared<const std::vector<char>>(std::move(object));
  return kernel;
}

}  // namespace

VecLib resolved_veclib(VecLib veclib) {
  if (veclib != VecLib::AUTO) return veclib;
  return engine().has_avx2 ? VecLib::LIBMVEC : VecLib::NONE;
}

const std::string& host_description() { return engine().host; }

rt::Kernel compile_kernel(const lower::Program& program, const Options& options, Level level) {
  return compile_kernel(program, options, level, lower::default_split_items);
}

rt::Kernel compile_kernel(const lower::Program& program,
                          const Options& options,
                          Level level,
                          std::size_t split_items,
                          std::size_t loop_items,
                          std::size_t fast_items,
                          std::uint32_t exact_repetitions) {
  Engine& jit = engine();
  std::lock_guard lock(jit.compiling);
  const FailuresThrow failures_throw;
  // The C library allocates a library's thread-local storage on its first
  // use on a thread, and aborts the process when that allocation fails: a
  // compilation that ran out of memory would then die unwinding (the
  // unwinder's and the C++ runtime's state) or reporting. Every library's
  // storage is allocated now, before the compilation takes memory.
  allocate_thread_locals();
  const VecLib veclib = resolved_veclib(options.codegen.veclib);
  Options resolved = options;
  resolved.codegen.veclib = veclib;
  const Level top = top_level(lower::splits(program, split_items));
  std::string key;
  std::optional<rt::PrivateFolder> folder;
  // The cache keys code made with the default segments and tiers only, and
  // is used only in a folder nobody else can change.
  if (!options.cache_dir.empty() && split_items == lower::default_split_items &&
      loop_items == lower::default_loop_items && fast_items == fast_straight_items &&
      exact_repetitions == 0) {
    if (auto opened = rt::PrivateFolder::open(options.cache_dir, /*create=*/true)) {
      folder = std::move(*opened);
      key = cache_key(program, resolved, level, jit.host);
    }
  }
  if (folder) {
    if (auto object = read_cached(*folder, key)) {
      rt::Kernel kernel = link(jit, std::move(*object), options.retain_object);
      kernel.top_level = top;
      if (kernel.entry != nullptr) return kernel;
      // Checked but does not link: ignored, rebuilt and replaced below.
    }
  }
  std::vector<char> object = compile_object(jit,
                                            program,
                                            resolved,
                                            level,
                                            veclib,
                                            split_items,
                                            loop_items,
                                            fast_items,
                                            exact_repetitions);
  if (folder) write_cached(*folder, key, object);
  Stopwatch linking(options.time_passes);
  const std::size_t bytes = object.size();
  rt::Kernel kernel = link(jit, std::move(object), options.retain_object);
  linking.lap("linking");
  linking.report(std::format("{} bytes of object code", bytes));
  if (kernel.entry == nullptr) refuse(errc::jit_object);
  kernel.top_level = top;
  return kernel;
}

}  // namespace vor::jit
