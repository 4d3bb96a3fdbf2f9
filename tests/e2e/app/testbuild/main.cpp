// Morvane as the end-to-end tests build it: the program with one command of the pages' own
// more, which the product never has.
//
//   e2e_answer_later {value, delayMs, repeat?}
//     answers after `delayMs` milliseconds: with `repeat`, the text `value` that many times
//     over as one JSON text value; without it, `value` itself as the answer's JSON text,
//     unchecked (the framework's own check of an answer is part of what is tested).
//   e2e_answer_later {fail, delayMs}
//     fails after `delayMs` milliseconds with the text `fail`.
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/core/app.hpp"
#include "src/lib/run_app.hpp"

namespace {

bool e2e_commands(framework::Call& call) {
  if (call.name != "e2e_answer_later") return false;
  const nlohmann::json& a = call.args;
  auto value = a.find("value");
  auto fail = a.find("fail");
  auto delay = a.find("delayMs");
  auto repeat = a.find("repeat");
  bool failing = fail != a.end() && fail->is_string();
  if ((!failing && (value == a.end() || !value->is_string())) || delay == a.end() || !delay->is_number() ||
      (repeat != a.end() && !repeat->is_number_unsigned())) {
    call.reply.fail("e2e_answer_later: expected {value: text, delayMs: number, repeat?: count} or {fail: text, delayMs: number}");
    return true;
  }
  std::string text = failing ? fail->get<std::string>() : value->get<std::string>();
  auto wait = std::chrono::milliseconds(static_cast<long long>(delay->get<double>()));
  std::size_t times = repeat == a.end() ? 0 : repeat->get<std::size_t>();
  framework::Reply reply = call.reply;
  call.app->spawn([text = std::move(text), failing, wait, times, reply] {
    std::this_thread::sleep_for(wait);
    if (failing) return reply.fail(text);
    if (times == 0) return reply.ok(text);
    std::string all;
    all.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) all += text;
    reply.ok(nlohmann::json(all).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
  return true;
}

}  // namespace

int main(int argc, char** argv) { morvane::run_app(argc, argv, e2e_commands); }
