/*
 * Serves requests one at a time: wait, read, log, dispatch, log the outcome, write the reply. A
 * failure inside dispatch becomes an error reply and the loop goes on, while a malformed message,
 * a request that is not an object or a closed output ends it with status 1. End of input or a null
 * message ends it with status 0. The signer is closed on each of these ways out.
 */
#include "loop.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "dispatch.h"
#include "framing.h"
#include "host_error.h"
#include "traffic_log.h"
#include "wipe.h"

namespace hexra::host {
namespace {

using Clock = std::chrono::steady_clock;

// The demangled name is allocated with malloc, hence std::free as the deleter; if demangling
// fails, the raw type name is used.
std::string kind_of(const std::exception &e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

Json failure(const std::string &code) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = code;
  return reply;
}

// Closes the signer on every way out of the loop.
struct CloseOnExit {
  Signer &signer;
  ~CloseOnExit() { signer.close(); }
};

}  // namespace

int run_loop(Signer &signer, int in_fd, int out_fd, Log &log,
             std::chrono::milliseconds release_after) {
  CloseOnExit closer{signer};
  MessageReader input(in_fd);
  for (;;) {
    // next() blocks without a time limit, so an idle stretch releases the device once, before that
    // wait begins.
    if (!input.wait_for_input(release_after)) signer.release();
    ReadResult got = input.next();
    if (std::holds_alternative<EndOfInput>(got)) return 0;
    if (const auto *bad = std::get_if<BadMessage>(&got)) {
      log.line("[host] stopping: " + bad->what);
      return 1;
    }
    Json &request = std::get<Json>(got);
    // Runs at the end of each pass and on the returns below. The PIN has to stay intact until
    // then, because dispatch reads it from this same object.
    struct WipePin {
      Json &request;
      ~WipePin() {
        const auto it = request.find("pin");
        if (it != request.end() && it->is_string()) wipe(it->get_ref<std::string &>());
      }
    } wipe_pin{request};
    if (request.is_null()) return 0;  // null is how a peer says it is done
    if (!request.is_object()) {
      log.line(not_object_line(request));
      return 1;
    }

    log.line(request_line(request));
    const auto start = Clock::now();
    Json reply;
    try {
      reply = handle_request(signer, request);
    } catch (const HostError &e) {
      reply = failure(e.code());
    } catch (const std::exception &e) {
      log.line("[error] unexpected failure: " + kind_of(e) + ": " + e.what());
      reply = failure(code::kHsmError);
    } catch (...) {
      log.line("[error] unexpected failure of unknown kind");
      reply = failure(code::kHsmError);
    }
    // Taken before the log and the reply are written, so the figure covers the handling alone.
    const std::chrono::duration<double> took = Clock::now() - start;
    log.lines({timing_line(request, took.count()), reply_line(reply)});
    if (!write_message(out_fd, reply)) {
      log.line("[host] stopping: standard output is closed");
      return 1;
    }
  }
}

}  // namespace hexra::host
