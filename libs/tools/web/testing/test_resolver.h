// A resolver for tests of the address guard: it answers from a table and
// counts the questions, and a name can be made to answer differently the
// second time it is asked. Names outside the table have no addresses.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/web/guard.h"

namespace veltrani::tools {

class FakeResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<std::vector<std::string>>> answers;  // per call, last repeats
  std::map<std::string, std::string> errors;
  std::atomic<int> calls{0};

  rt::Task<std::expected<std::vector<IpAddress>, std::string>> resolve(std::string host, std::uint16_t) override {
    int n;
    std::vector<std::string> texts;
    {
      std::lock_guard lock(mu_);
      n = asked_[host]++;
      ++calls;
      if (auto e = errors.find(host); e != errors.end()) co_return std::unexpected(e->second);
      auto& list = answers[host];
      if (!list.empty()) texts = list[std::min<std::size_t>(n, list.size() - 1)];
    }
    std::vector<IpAddress> out;
    for (const auto& t : texts) out.push_back(*IpAddress::from_text(t));
    co_return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> asked_;
};

}  // namespace veltrani::tools
