#pragma once
// Test access to the runtime that libbrenix.so started or attached to: run a
// statement or take the repr of an expression in the namespace of module
// `__main__`. The functions are looked up in the process (the bridge loads the
// runtime library globally); each call takes the runtime's lock itself.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace bridgetest {

class EmbeddedPython {
public:
    // True when the statement ran without raising (the error is printed).
    bool exec(const std::string& code) {
        bind();
        const int gil = ensure_();
        const int rc = run_(code.c_str());
        release_(gil);
        return rc == 0;
    }

    // repr() of `expression`, or "<error>" when it raises.
    std::string eval(const std::string& expression) {
        if (!exec("import builtins\nbuiltins._bridge_test_out = repr(" + expression + ")")) return "<error>";
        const int gil = ensure_();
        std::string text;
        void* builtins = importModule_("builtins");
        void* value = builtins != nullptr ? getAttr_(builtins, "_bridge_test_out") : nullptr;
        if (const char* chars = value != nullptr ? asUtf8_(value) : nullptr) text = chars;
        release_(gil);
        return text;  // the two references are left to the process: a test's lifetime
    }

private:
    template <class Fn>
    static Fn find(const char* name) {
        void* symbol = dlsym(RTLD_DEFAULT, name);
        if (symbol == nullptr) ADD_FAILURE() << "runtime function " << name << " not in the process";
        return reinterpret_cast<Fn>(symbol);
    }

    // The runtime is in the process only once the bridge has started it.
    void bind() {
        if (ensure_ != nullptr) return;
        release_ = find<void (*)(int)>("PyGILState_Release");
        run_ = find<int (*)(const char*)>("PyRun_SimpleString");
        importModule_ = find<void* (*)(const char*)>("PyImport_ImportModule");
        getAttr_ = find<void* (*)(void*, const char*)>("PyObject_GetAttrString");
        asUtf8_ = find<const char* (*)(void*)>("PyUnicode_AsUTF8");
        ensure_ = find<int (*)()>("PyGILState_Ensure");
    }

    int (*ensure_)() = nullptr;
    void (*release_)(int) = nullptr;
    int (*run_)(const char*) = nullptr;
    void* (*importModule_)(const char*) = nullptr;
    void* (*getAttr_)(void*, const char*) = nullptr;
    const char* (*asUtf8_)(void*) = nullptr;
};

}  // namespace bridgetest
