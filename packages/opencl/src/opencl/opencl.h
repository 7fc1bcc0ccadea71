// A small owner of one OpenCL device: its context and in-order queue, programs built from source text,
// buffers and kernels released with their owners.
#pragma once

#include <CL/cl.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>

namespace opencl {

// Which devices count. Only a GPU is worth using on a user's machine; CPU devices (pocl) are accepted
// where a caller asks for them, to run the same kernels without a graphics card.
enum class Devices { gpu, any };

template <class T, cl_int (*Release)(T)>
class Handle {
public:
    Handle() = default;
    explicit Handle(T h) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.h_;
            o.h_ = nullptr;
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h_) Release(h_);
        h_ = nullptr;
    }
    T get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    T h_ = nullptr;
};

using Buffer = Handle<cl_mem, clReleaseMemObject>;
using Kernel = Handle<cl_kernel, clReleaseKernel>;
using Program = Handle<cl_program, clReleaseProgram>;

// Whether any platform offers a device of this kind.
bool has_device(Devices which);

class Device {
public:
    // The first device of the kind, with a context and an in-order queue; why not otherwise.
    static std::expected<std::shared_ptr<Device>, std::string> open(Devices which);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Builds a program from source; the build log is the error text.
    std::expected<Program, std::string> build(const char* source, const char* options = "") const;
    std::expected<Kernel, std::string> kernel(const Program& program, const char* name) const;
    // A device buffer of `bytes`, filled from `host` when given.
    std::expected<Buffer, std::string> buffer(std::size_t bytes, const void* host = nullptr,
                                              cl_mem_flags flags = CL_MEM_READ_WRITE) const;
    bool write(const Buffer& b, const void* host, std::size_t bytes, std::size_t offset = 0) const;
    bool read(const Buffer& b, void* host, std::size_t bytes, std::size_t offset = 0) const;
    // Enqueues a 1-, 2- or 3-dimensional run; `local` may be null.
    bool run(const Kernel& k, cl_uint dims, const std::size_t* global, const std::size_t* local = nullptr) const;
    bool finish() const;
    cl_device_id id() const { return device_; }
    cl_context context() const { return context_; }
    std::string name() const;

private:
    Device() = default;
    cl_device_id device_ = nullptr;
    cl_context context_ = nullptr;
    cl_command_queue queue_ = nullptr;
};

// Sets kernel arguments in order; false when one is refused.
inline bool set_args(const Kernel&, cl_uint) { return true; }
template <class A, class... Rest>
bool set_args(const Kernel& k, cl_uint index, const A& a, const Rest&... rest) {
    cl_int rc;
    if constexpr (std::is_same_v<A, Buffer>) {
        cl_mem m = a.get();
        rc = clSetKernelArg(k.get(), index, sizeof m, &m);
    } else {
        rc = clSetKernelArg(k.get(), index, sizeof a, &a);
    }
    return rc == CL_SUCCESS && set_args(k, index + 1, rest...);
}

}  // namespace opencl
