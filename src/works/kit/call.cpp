#include "works/kit/call.hpp"

#include "api/timing.hpp"
#include "core/util.hpp"
#include "works/kit/bundle.hpp"
#include "works/kit/engine.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>

namespace tidepost::works::kit {

using nlohmann::json;
using engine::Value;

namespace {

using Clock = std::chrono::steady_clock;

// How deep a result the kit gives back may nest.
constexpr std::size_t kMaxResultDepth = 256;

// How many more engine jobs run once the deadline has passed: enough for an
// entry that returned just then to settle, too few for a chain of jobs that
// each schedule the next to carry the call on.
constexpr std::size_t kJobsAfterDeadline = 100;

// The call's time limit, read by the engine's interrupt handler.
struct Deadline {
    const Limits* limits;
    Clock::time_point start;
    bool passed() const { return limits->now() - start > limits->run_time; }
};

// What the host function and the promise handlers reach through the
// context's opaque pointer.
struct CallState {
    const Host* host;
    const Deadline* deadline;
    std::atomic<std::uint64_t> waited_us{0};
    bool settled = false;
    bool rejected = false;
    Value outcome;
};

CallState& state_of(JSContext* ctx) { return *static_cast<CallState*>(JS_GetContextOpaque(ctx)); }

int interrupt(JSRuntime*, void* opaque) { return static_cast<const Deadline*>(opaque)->passed() ? 1 : 0; }

// __host(op, json): both texts; answers the host's reply text. Made with a
// declared length of 0 so the engine passes the real argument count.
JSValue host_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    if (argc < 2) {
        return JS_ThrowTypeError(ctx, "Error calling function with %d argument(s) while 2 where expected", argc);
    }
    std::string texts[2];
    for (int i = 0; i < 2; ++i) {
        if (!JS_IsString(argv[i])) {
            const auto kind = engine::kind_of(ctx, argv[i]);
            return JS_ThrowTypeError(ctx, "Error converting from js '%.*s' into type 'String'", static_cast<int>(kind.size()),
                                     kind.data());
        }
        if (!engine::to_text(ctx, argv[i], texts[i])) return JS_EXCEPTION;
    }
    auto& state = state_of(ctx);
    const auto t0 = state.deadline->limits->now();
    std::string reply;
    if (state.deadline->passed()) {
        // The interrupt stops only script: a host operation started after the
        // deadline could carry the call on for as long as it takes.
        reply = Host::error_reply(api::http::ApiError(504, std::string(kTimeUpMessage)));
    } else {
        try {
            reply = state.host->reply(texts[0], texts[1]);
        } catch (const std::exception& e) {
            // never let an exception cross the engine's C frames
            reply = Host::error_reply(api::http::ApiError(500, fmt::format("桌面端处理出错：{}", e.what())));
        }
    }
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(state.deadline->limits->now() - t0);
    state.waited_us.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(waited.count(), 0)));
    return JS_NewStringLen(ctx, reply.data(), reply.size());
}

// The two handlers given to the entry's promise: magic 0 fulfils, 1 rejects.
JSValue settle(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic) {
    auto& state = state_of(ctx);
    if (!state.settled) {
        state.settled = true;
        state.rejected = magic == 1;
        state.outcome = Value::dup(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
    }
    return JS_UNDEFINED;
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string conversion_text(JSContext* ctx, JSValueConst v, std::string_view type) {
    return fmt::format("Error converting from js '{}' into type '{}'", engine::kind_of(ctx, v), type);
}

// The evaluation body, inside the call's context.
std::expected<json, std::string> evaluate(JSContext* ctx, JSRuntime* rt, CallState& state, std::string_view script,
                                          std::string_view entry, const std::vector<json>& args,
                                          api::timing::Steps& steps) {
    Value global(ctx, JS_GetGlobalObject(ctx));
    // The engine's own Promise and its then, taken before any script runs.
    Value promise_ctor(ctx, JS_GetPropertyStr(ctx, global.get(), "Promise"));
    Value promise_proto(ctx, JS_GetPropertyStr(ctx, promise_ctor.get(), "prototype"));
    Value then(ctx, JS_GetPropertyStr(ctx, promise_proto.get(), "then"));
    if (promise_ctor.is_exception() || promise_proto.is_exception() || then.is_exception()) {
        return fail(engine::take_exception(ctx));
    }

    Value host(ctx, JS_NewCFunction2(ctx, host_function, "__host", 0, JS_CFUNC_generic, 0));
    if (host.is_exception()) return fail(engine::take_exception(ctx));
    if (JS_DefinePropertyValueStr(ctx, host.get(), "length", JS_NewInt32(ctx, 2), JS_PROP_CONFIGURABLE) < 0 ||
        JS_SetPropertyStr(ctx, global.get(), "__host", host.release()) < 0) {
        return fail(engine::take_exception(ctx));
    }

    Value loaded(ctx, JS_Eval(ctx, script.data(), script.size(), "eval_script", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT));
    if (loaded.is_exception()) return fail("加载后台任务代码失败：" + engine::take_exception(ctx));
    loaded.reset();
    steps.mark("加载脚本");

    Value kit(ctx, JS_GetPropertyStr(ctx, global.get(), "kit"));
    if (kit.is_exception()) return fail(engine::take_exception(ctx));
    if (!JS_IsObject(kit.get())) return fail(conversion_text(ctx, kit.get(), "Object"));

    const JSAtom name = JS_NewAtomLen(ctx, entry.data(), entry.size());
    if (name == JS_ATOM_NULL) return fail(engine::take_exception(ctx));
    Value function(ctx, JS_GetProperty(ctx, kit.get(), name));
    JS_FreeAtom(ctx, name);
    const std::string missing = fmt::format("后台任务代码里没有 {}：", entry);
    if (function.is_exception()) return fail(missing + engine::take_exception(ctx));
    if (!JS_IsFunction(ctx, function.get())) return fail(missing + conversion_text(ctx, function.get(), "Function"));

    std::vector<Value> values;
    values.reserve(args.size());
    for (const auto& arg : args) {
        const std::string text = core::util::json_text(arg);
        Value v(ctx, JS_ParseJSON(ctx, text.c_str(), text.size(), "<input>"));
        if (v.is_exception()) return fail(engine::take_exception(ctx));
        values.push_back(std::move(v));
    }
    std::vector<JSValue> argv;
    argv.reserve(values.size());
    for (const auto& v : values) argv.push_back(v.get());

    Value result(ctx, JS_Call(ctx, function.get(), JS_UNDEFINED, static_cast<int>(argv.size()), argv.data()));
    values.clear();
    if (result.is_exception()) return fail(engine::take_exception(ctx));
    const int is_promise = JS_IsInstanceOf(ctx, result.get(), promise_ctor.get());
    if (is_promise < 0) return fail(engine::take_exception(ctx));
    if (is_promise == 0) return fail(conversion_text(ctx, result.get(), "Promise"));

    // This engine has no call that reads a promise's state: the result is
    // settled through a pair of handlers, one job at a time.
    Value on_fulfilled(ctx, JS_NewCFunctionMagic(ctx, settle, "fulfilled", 1, JS_CFUNC_generic_magic, 0));
    Value on_rejected(ctx, JS_NewCFunctionMagic(ctx, settle, "rejected", 1, JS_CFUNC_generic_magic, 1));
    if (on_fulfilled.is_exception() || on_rejected.is_exception()) return fail(engine::take_exception(ctx));
    JSValue handlers[2] = {on_fulfilled.get(), on_rejected.get()};
    Value chained(ctx, JS_Call(ctx, then.get(), result.get(), 2, handlers));
    if (chained.is_exception()) return fail(engine::take_exception(ctx));
    chained.reset();
    result.reset();
    std::size_t late_jobs = 0;
    while (!state.settled) {
        if (state.deadline->passed() && ++late_jobs > kJobsAfterDeadline) return fail(std::string(kTimedOutText));
        if (!JS_IsJobPending(rt)) return fail("Error blocking on a promise resulted in a dead lock");
        JSContext* job_ctx = nullptr;
        if (JS_ExecutePendingJob(rt, &job_ctx) < 0 && job_ctx) Value(job_ctx, JS_GetException(job_ctx));  // a failed job still counts as progress
    }
    steps.mark(fmt::format("执行（其中等宿主 {} ms）", state.waited_us.load() / 1000));
    if (state.rejected) return fail(engine::caught_text(ctx, state.outcome.get()));

    Value text(ctx, JS_JSONStringify(ctx, state.outcome.get(), JS_UNDEFINED, JS_UNDEFINED));
    if (text.is_exception()) return fail(engine::take_exception(ctx));
    if (JS_IsUndefined(text.get())) {
        steps.mark("结果转 JSON");
        return json(nullptr);
    }
    std::string written;
    if (!engine::to_text(ctx, text.get(), written)) return fail(engine::take_exception(ctx));
    steps.mark("结果转 JSON");
    if (!core::util::json_depth_within(written, kMaxResultDepth)) {
        return fail(fmt::format("后台任务的结果嵌套超过 {} 层", kMaxResultDepth));
    }
    try {
        return json::parse(written);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

std::expected<json, std::string> call_script(Host host, std::string_view script, std::string_view entry,
                                             const std::vector<json>& args, const Limits& limits,
                                             api::timing::Steps& steps) {
    const Deadline deadline{&limits, limits.now()};

    engine::Runtime rt(JS_NewRuntime());
    if (!rt) return fail("Failed to create the script runtime");
    JS_SetMemoryLimit(rt.get(), limits.memory);
    JS_SetMaxStackSize(rt.get(), limits.stack);
    JS_SetInterruptHandler(rt.get(), interrupt, const_cast<Deadline*>(&deadline));
    engine::Context ctx(JS_NewContext(rt.get()));
    if (!ctx) return fail("Failed to create the script context");
    steps.mark("建运行时");

    // Declared after the context, so its values go before the context does.
    CallState state{&host, &deadline};
    JS_SetContextOpaque(ctx.get(), &state);
    auto out = evaluate(ctx.get(), rt.get(), state, script, entry, args, steps);
    state.outcome.reset();
    // Past the deadline the engine stops script wherever it is, and what
    // that leaves behind (a job that threw half way, an await on nothing)
    // fails in texts of its own: the call says it ran out of time instead.
    if (!out && deadline.passed() && !timed_out(out.error())) return fail(std::string(kTimedOutText));
    return out;
}

bool timed_out(std::string_view error) {
    return error.starts_with(kTimedOutText) &&
           (error.size() == kTimedOutText.size() || error[kTimedOutText.size()] == '\n');
}

std::expected<json, std::string> call(Host host, std::string_view entry, const std::vector<json>& args) {
    const std::string name(entry);  // the timing record keeps a view of it
    api::timing::Steps steps(name);
    return call_script(std::move(host), bundle(), entry, args, Limits{}, steps);
}

}  // namespace tidepost::works::kit
