#pragma once
// Owners for libcurl's C handles.

#include <curl/curl.h>

#include <memory>

namespace qorva::http {

struct CurlEasyDelete {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlSlistDelete {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct CurlURLDelete {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlStringFree {
  void operator()(char* s) const noexcept { curl_free(s); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDelete>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDelete>;
using CurlURL = std::unique_ptr<CURLU, CurlURLDelete>;
using CurlString = std::unique_ptr<char, CurlStringFree>;

}  // namespace qorva::http
