// pallemo._native: the Python package's way into the module, through the host kit. It finds and
// loads the module (once a process), reads its catalogue, and composites arrays handed over by
// the buffer protocol with the GIL released, their rows spread over a pool of threads. The
// package's Python side checks the arguments and makes the result; what is checked here again
// is what keeps memory safe when this is called directly.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "compose.h"
#include "coverage.h"
#include "cpus.h"
#include "images.h"
#include "locate.h"
#include "module_loader.h"
#include "placement.h"
#include "printable.h"
#include "rows.h"

namespace {

namespace kit = pallemo_hostkit;

// ---------------------------------------------------------------------------------------------
// The module, loaded at the first call that needs it and kept for the life of the process.

kit::Module &module_object() {
  static kit::Module *m = new kit::Module();  // never unloaded: worker threads may still hold it
  return *m;
}

// The module's path by the kit's one rule: $PALLEMO_MODULE, else the pallemo.so in this
// package's own folder.
std::string module_path() { return kit::locate_module("", kit::folder_of(reinterpret_cast<const void *>(&module_path))); }

// The loaded module, or null with an OSError set that says which file failed and why.
const kit::Module *loaded_module() {
  kit::Module &m = module_object();
  if (m.loaded()) return &m;
  const std::string path = module_path();
  std::string error;
  if (!m.load(path, error)) {
    PyErr_SetString(PyExc_OSError, kit::printable("cannot use module " + path + ": " + error).c_str());
    return nullptr;
  }
  return &m;
}

// ---------------------------------------------------------------------------------------------
// Threads: a pool kept for the process, grown to the most threads a call has asked for. A call
// made while another one holds the pool (from another Python thread) runs on its own thread.

class Pool {
 public:
  // job(t) for t from 0 to n - 1, at once on as many threads as the system gives (the calling
  // thread is one of them); returns when all are done.
  void run(unsigned n, const std::function<void(unsigned)> &job) {
    std::unique_lock<std::mutex> use(use_, std::try_to_lock);
    if (!use.owns_lock() || n <= 1) {
      for (unsigned t = 0; t < n; ++t) job(t);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (workers_.size() + 1 < n) {
      try {
        const unsigned index = unsigned(workers_.size()) + 1;
        const std::uint64_t now = generation_;  // the next call's is the first it takes part in
        workers_.emplace_back([this, index, now] { work(index, now); });
      } catch (const std::system_error &) {
        break;  // the system starts no more: the threads there are share the work
      }
    }
    const unsigned threads = std::min<unsigned>(n, unsigned(workers_.size()) + 1);
    job_ = &job;
    wanted_ = threads;
    pending_ = threads - 1;
    ++generation_;
    lock.unlock();
    start_.notify_all();
    job(0);
    // The jobs the pool could not take are the caller's.
    for (unsigned t = threads; t < n; ++t) job(t);
    lock.lock();
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void work(unsigned index, std::uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      start_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (index >= wanted_) continue;
      const std::function<void(unsigned)> *job = job_;
      lock.unlock();
      (*job)(index);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex use_;  // held by the call that runs on the pool
  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::vector<std::thread> workers_;  // never joined: they live as long as the process
  const std::function<void(unsigned)> *job_ = nullptr;
  unsigned wanted_ = 0, pending_ = 0;
  std::uint64_t generation_ = 0;
};

Pool *pool_instance = nullptr;

Pool &pool() {
  if (!pool_instance) {
    pool_instance = new Pool();
#if !defined(_WIN32)
    // A child process made by fork has none of the pool's threads: it starts a pool of its own
    // (the parent's is left as it was, in memory the child does not use).
    static bool registered = false;
    if (!registered) registered = pthread_atfork(nullptr, nullptr, [] { pool_instance = nullptr; }) == 0;
#endif
  }
  return *pool_instance;
}

// ---------------------------------------------------------------------------------------------
// Arrays through the buffer protocol.

// A buffer held for the length of a call.
struct Buffer {
  Py_buffer view{};
  bool held = false;
  ~Buffer() {
    if (held) PyBuffer_Release(&view);
  }
  bool get(PyObject *o, const char *role) {
    if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s must be an array of uint8, not %.200s", role, Py_TYPE(o)->tp_name);
      return false;
    }
    held = true;
    return true;
  }
};

// The image a held buffer describes, or false with a ValueError set: 2 or 3 dimensions of bytes,
// 1 to 4 samples, sides from 1 to the kit's largest.
bool image_of(Buffer &b, const char *role, kit::Order order, kit::ImageView &image) {
  const Py_buffer &v = b.view;
  const bool bytes = v.itemsize == 1 && v.format && (std::string(v.format) == "B" || std::string(v.format) == "=B" ||
                                                     std::string(v.format) == "<B" || std::string(v.format) == "|B");
  if (!bytes || (v.ndim != 2 && v.ndim != 3) || !v.strides) {
    PyErr_Format(PyExc_ValueError, "%s is not a 2- or 3-dimensional array of uint8", role);
    return false;
  }
  const Py_ssize_t samples = v.ndim == 2 ? 1 : v.shape[2];
  if (samples < 1 || samples > 4 || (v.ndim == 3 && samples == 1) || v.shape[0] < 1 || v.shape[1] < 1 ||
      v.shape[0] > kit::kMaxImageSide || v.shape[1] > kit::kMaxImageSide) {
    PyErr_Format(PyExc_ValueError, "%s has a shape no image has", role);
    return false;
  }
  image.pixels.data = static_cast<std::uint8_t *>(v.buf);
  image.pixels.pixel_step = v.strides[1];
  image.pixels.sample_step = v.ndim == 3 ? v.strides[2] : 1;
  image.pixels.samples = int(samples);
  image.pixels.order = order;
  image.height = v.shape[0];
  image.width = v.shape[1];
  image.row_step = v.strides[0];
  return true;
}

// ---------------------------------------------------------------------------------------------
// The functions.

// functions() -> [(index, key, name)], the name decoded from Shift_JIS and both made printable.
PyObject *functions(PyObject *, PyObject *) {
  const kit::Module *m = loaded_module();
  if (!m) return nullptr;
  PyObject *list = PyList_New(0);
  if (!list) return nullptr;
  for (const kit::CatalogueEntry &e : m->catalogue()) {
    const std::string key = kit::printable(e.key), name = kit::printable(e.name);
    PyObject *entry = Py_BuildValue("(is#s#)", int(e.index), key.data(), Py_ssize_t(key.size()), name.data(),
                                    Py_ssize_t(name.size()));
    if (!entry || PyList_Append(list, entry) != 0) {
      Py_XDECREF(entry);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(entry);
  }
  return list;
}

// ValueError: `func` names no blend function of the catalogue.
PyObject *unknown_func(PyObject *func, const kit::Module &m) {
  PyObject *shown = PyObject_Repr(func);
  if (!shown) return nullptr;
  PyErr_Format(PyExc_ValueError, "unknown blend function %s (known: %s)",
               kit::printable(PyUnicode_AsUTF8(shown)).c_str(), kit::known_keys(m.catalogue()).c_str());
  Py_DECREF(shown);
  return nullptr;
}

// func_index(func) -> the catalogue index a key (str) or an index (int) names; ValueError where
// it names none. An int is always an index, never read as text.
PyObject *func_index(PyObject *, PyObject *func) {
  const kit::Module *m = loaded_module();
  if (!m) return nullptr;
  if (PyLong_Check(func) && !PyBool_Check(func)) {
    int overflow = 0;
    const long long index = PyLong_AsLongLongAndOverflow(func, &overflow);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || index < 0 || static_cast<unsigned long long>(index) >= m->catalogue().size())
      return unknown_func(func, *m);
    return PyLong_FromLongLong(index);
  }
  if (!PyUnicode_Check(func))
    return PyErr_Format(PyExc_TypeError, "func must be a key (str) or an index (int), not %.200s",
                        Py_TYPE(func)->tp_name);
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(func, &size);
  if (!utf8) return nullptr;
  const std::int32_t index = kit::find_blend_func(m->catalogue(), std::string(utf8, std::size_t(size)));
  if (index < 0) return unknown_func(func, *m);
  return PyLong_FromLong(index);
}

// opacity_byte(percent) -> round(percent × 255 / 100), for 0 to 100; ValueError elsewhere.
PyObject *opacity_byte(PyObject *, PyObject *opacity) {
  if (PyBool_Check(opacity) || !PyNumber_Check(opacity) || PyComplex_Check(opacity))
    return PyErr_Format(PyExc_TypeError, "opacity must be a number from 0 to 100, not %.200s",
                        Py_TYPE(opacity)->tp_name);
  const double percent = PyFloat_AsDouble(opacity);
  if (percent == -1.0 && PyErr_Occurred()) return nullptr;
  if (!(percent >= 0 && percent <= 100)) {
    PyObject *shown = PyObject_Repr(opacity);
    if (!shown) return nullptr;
    PyErr_Format(PyExc_ValueError, "opacity must be from 0 to 100, not %U", shown);
    Py_DECREF(shown);
    return nullptr;
  }
  return PyLong_FromLong(kit::opacity_from_percent(percent));
}

// result_samples(op, upper_samples, lower_samples) -> the samples of the composite's pixels.
PyObject *result_samples(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  int v[3];
  if (nargs != 3) return PyErr_Format(PyExc_TypeError, "result_samples takes 3 arguments");
  for (int i = 0; i < 3; ++i) {
    v[i] = int(PyLong_AsLong(args[i]));
    if (v[i] == -1 && PyErr_Occurred()) return nullptr;
  }
  return PyLong_FromLong(kit::result_samples(v[0] ? kit::Op::kMerge : kit::Op::kBlend, v[1], v[2]));
}

bool int64_of(PyObject *o, std::int64_t &v) {
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow) {
    PyErr_SetString(PyExc_ValueError, "a place beyond 64 bits");
    return false;
  }
  if (x == -1 && PyErr_Occurred()) return false;
  v = x;
  return true;
}

// place(upper_w, upper_h, lower_w, lower_h, x, y) -> (x0, y0, x1, y1, upper_x, upper_y), the
// covered rectangle in lower coordinates and its corner in upper ones, or None.
PyObject *place(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 6) return PyErr_Format(PyExc_TypeError, "place takes 6 arguments");
  std::int64_t v[6];
  for (int i = 0; i < 6; ++i)
    if (!int64_of(args[i], v[i])) return nullptr;
  const kit::Placement p = kit::place(v[0], v[1], v[2], v[3], v[4], v[5]);
  if (p.empty()) Py_RETURN_NONE;
  return Py_BuildValue("(LLLLLL)", (long long)p.x0, (long long)p.y0, (long long)p.x1, (long long)p.y1,
                       (long long)p.upper_x, (long long)p.upper_y);
}

// The fewest pixels worth a thread of their own.
constexpr std::int64_t kPixelsPerThread = 1 << 16;

// compose(op, func, upper, lower, out, x, y, opacity, bgr, threads): the upper array at (x, y)
// over the lower one, written into out (the lower array itself, or memory neither input
// shares); op 0 blends, 1 merges; func a catalogue index, opacity a byte, threads 0 for one a
// core. Returns None.
PyObject *compose(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 10) return PyErr_Format(PyExc_TypeError, "compose takes 10 arguments");
  const kit::Module *m = loaded_module();
  if (!m) return nullptr;
  const long op = PyLong_AsLong(args[0]), func = PyLong_AsLong(args[1]), opacity = PyLong_AsLong(args[7]),
             threads = PyLong_AsLong(args[9]);
  std::int64_t x = 0, y = 0;
  const int bgr = PyObject_IsTrue(args[8]);
  if (PyErr_Occurred() || !int64_of(args[5], x) || !int64_of(args[6], y)) return nullptr;
  if (op < 0 || op > 1 || func < 0 || std::size_t(func) >= m->catalogue().size() || opacity < 0 || opacity > 255 ||
      threads < 0 || bgr < 0)
    return PyErr_Format(PyExc_ValueError, "compose: an argument out of range");
  const kit::Order order = bgr ? kit::Order::kBgra : kit::Order::kRgba;
  Buffer ub, lb, ob;
  kit::ImageView upper, lower, out;
  if (!ub.get(args[2], "upper") || !lb.get(args[3], "lower") || !ob.get(args[4], "out") ||
      !image_of(ub, "upper", order, upper) || !image_of(lb, "lower", order, lower) ||
      !image_of(ob, "out", order, out))
    return nullptr;
  const kit::Op kop = op ? kit::Op::kMerge : kit::Op::kBlend;
  if (ob.view.readonly) return PyErr_Format(PyExc_ValueError, "out is read-only");
  if (out.width != lower.width || out.height != lower.height ||
      out.pixels.samples != kit::result_samples(kop, upper.pixels.samples, lower.pixels.samples))
    return PyErr_Format(PyExc_ValueError, "out does not have the result's shape");

  const kit::Exports &e = m->exports();
  const kit::Compositor c{e.blend, e.merge, kop, std::int32_t(func)};
  kit::Composite k;
  k.c = c;
  k.upper.view = upper, k.lower.view = lower, k.out.view = out;
  k.x = x, k.y = y;
  k.coverage = kit::Coverage{std::uint8_t(opacity)};

  // Blocks of rows of about kPixelsPerThread pixels, handed out to the threads in turn.
  const std::int64_t rows = lower.height, width = lower.width;
  const std::int64_t block = std::max<std::int64_t>(1, kPixelsPerThread / width);
  const std::int64_t blocks = (rows + block - 1) / block;
  const std::int64_t worth = width >= kPixelsPerThread ? rows : std::max<std::int64_t>(1, rows * width / kPixelsPerThread);
  const unsigned n = unsigned(std::min<std::int64_t>({threads ? threads : kit::usable_cpus(), worth, blocks, 1024}));
  // Each thread's scratch taken now, so that nothing is written unless all of it could be.
  std::vector<kit::CompositeScratch> scratch;
  try {
    scratch.resize(n);
    for (kit::CompositeScratch &s : scratch) s.reserve();
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  std::atomic<std::int64_t> next{0};
  const std::function<void(unsigned)> job = [&](unsigned t) {
    for (std::int64_t b; (b = next.fetch_add(1)) < blocks;) {
      const std::int64_t row0 = b * block;
      kit::compose(k, row0, std::min(rows, row0 + block), scratch[t]);
    }
  };
  Py_BEGIN_ALLOW_THREADS
  pool().run(n, job);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"functions", functions, METH_NOARGS, "The module's catalogue: [(index, key, display name)]."},
    {"func_index", func_index, METH_O, "The catalogue index that a key or an index names."},
    {"opacity_byte", opacity_byte, METH_O, "An opacity in percent as the byte hosts scale alpha by."},
    {"result_samples", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(result_samples)), METH_FASTCALL,
     "Samples of a composite's pixels: result_samples(op, upper_samples, lower_samples)."},
    {"place", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(place)), METH_FASTCALL,
     "The covered rectangle of an upper image placed over a lower one, or None."},
    {"compose", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compose)), METH_FASTCALL,
     "Composites one array over another into a third; the package's blend and merge call it."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "pallemo._native",
                          "The pallemo module through the host kit: catalogue and compositing.", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__native() {
  PyObject *m = PyModule_Create(&module_def);
  if (!m) return nullptr;
  if (PyModule_AddObject(m, "MAX_SIDE", PyLong_FromLongLong(kit::kMaxImageSide)) != 0 ||
      PyModule_AddObject(m, "MODULE_FILE", PyUnicode_FromString(kit::kModuleFileName)) != 0 ||
      PyModule_AddStringConstant(m, "VERSION", PALLEMO_VERSION) != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
