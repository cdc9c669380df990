// Helpers of the simulator tests: calls through the project's own TCP client and over
// HTTP with libcurl, loopback only, and a sample order.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cashserver/order.h"
#include "core/con_settings.h"
#include "transport/cash_server_call.h"
#include "transport/stream.h"
#include "transport/tcp_client.h"
#include "xml/xml.h"
#include "zoltsim/zolt_sim.h"

namespace q2::sim::test {

enum class tVia { kTcp, kHttp };

inline tZoltSimOptions Quiet() {
  tZoltSimOptions options;
  options.quiet = true;
  return options;
}

struct tHttpReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

inline size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// POSTs `body` to http://127.0.0.1:port + target (never anywhere else), with basic
// credentials when `userPassword` is not empty. Bounded by a 10-second time limit.
inline tHttpReply HttpPost(uint16_t port, const std::string& target, const std::string& body,
                           const std::string& userPassword = "") {
  tHttpReply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  if (!userPassword.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl.get(), CURLOPT_USERPWD, userPassword.c_str());
  }
  reply.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// The project's cash-server call aimed at the simulator, over TCP or over HTTP with basic
// credentials "login:secret" and the route "/xml?site=1".
inline tCashServerCall CallTo(const tZoltSim& sim, tVia via) {
  tCashServerCall call;
  call.zoltRequest_ = via == tVia::kHttp;
  const uint16_t port = via == tVia::kHttp ? sim.HttpPort() : sim.TcpPort();
  SplitURL("http://login:secret@127.0.0.1:" + std::to_string(port) + "/xml?site=1", call.zolt_,
           "HTTP");
  return call;
}

// Sends a builder's output (the document and its zero byte) the way the worker does: over
// TCP the bytes up to the zero byte, over HTTP all of them. False with `error` set when
// the transport fails; the answer's raw bytes go to `raw`.
inline bool Exchange(const tZoltSim& sim, tVia via, const std::string& request, std::string* raw,
                     std::string* error) {
  error->clear();
  raw->clear();
  if (via == tVia::kTcp) {
    TToolMemoryStream out;
    int32_t requestNumber = 0;
    const size_t length = std::min(request.find('\0'), request.size());
    const bool ok = CallXmlTcp("127.0.0.1:" + std::to_string(sim.TcpPort()), "", request.data(),
                               length, requestNumber, out, *error);
    *raw = out.Bytes();
    return ok;
  }
  const tHttpReply reply = HttpPost(sim.HttpPort(), "/xml", request, "login:secret");
  *raw = reply.body;
  if (reply.code != CURLE_OK || reply.status != 200) {
    *error =
        std::string(curl_easy_strerror(reply.code)) + " status " + std::to_string(reply.status);
    return false;
  }
  return true;
}

// Exchange, and the answer loaded; a failed transport or an answer that is not XML is a
// test failure and gives an empty document.
inline tXmlDocument Call(const tZoltSim& sim, tVia via, const std::string& request) {
  std::string raw, error;
  tXmlDocument answer;
  if (!Exchange(sim, via, request, &raw, &error)) {
    ADD_FAILURE() << "transport failed: " << error;
    return answer;
  }
  try {
    answer.LoadFromString(raw);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "answer is not XML: " << e.what();
  }
  return answer;
}

inline std::string Status(const tXmlDocument& answer) {
  return answer.IsEmpty() ? "(none)" : answer.Root().Attr("Status", "(no Status)");
}

inline int ErrorNumber(const tXmlDocument& answer) {
  return answer.IsEmpty() ? 0 : answer.Root().IntAttr("ZoltErrorN", -1);
}

inline std::unique_ptr<tZoltMenuItem> Item(tZoltMenuItemType type, int32_t component, int32_t id,
                                           double quantity) {
  auto item = std::make_unique<tZoltMenuItem>();
  item->miType = type;
  item->Component = component;
  item->Id = id;
  item->Quaintity = quantity;
  return item;
}

// A delivery order: dish 101 x1.5 with modifier 901, combo 7 (component 3: line 55 with
// modifier 902), dish 201 x2; one prepayment of 123.45; delivery state 2.
inline tZoltOrder SampleOrder() {
  tZoltOrder o;
  o.persistentComment = "Позвонить за 10 минут";
  o.OrderType = 3;
  o.ExtSources = {{"120", "5001"}, {"{DF77A2D3-405D-4A5D-B8B6-4150533A2F1D}", "web-5001"}};
  auto dish = Item(miDish, 0, 101, 1.5);
  dish->Children.push_back(Item(miModifier, 0, 901, 1));
  auto combo = Item(miContainer, 0, 7, 1);
  auto part = Item(miComponent, 3, 55, 1);
  part->Children.push_back(Item(miModifier, 0, 902, 1));
  combo->Children.push_back(std::move(part));
  o.Menu.push_back(std::move(dish));
  o.Menu.push_back(std::move(combo));
  o.Menu.push_back(Item(miDish, 0, 201, 2));
  tZoltPayment payment;
  payment.Id = 11;
  payment.Amount = 1234500;  // 123.45
  payment.extTransaction = "tx-77";
  o.payments.push_back(payment);
  tZoltDelivery delivery;
  delivery.deliveryState = 2;
  delivery.startTime = 45356.5;
  delivery.travelTime = 0.02;
  delivery.deliveryTime = 45356.55;
  delivery.zoneID = 4;
  delivery.zoneName = "Центр";
  delivery.Source = 31;
  o.delivery.push_back(delivery);
  return o;
}

}  // namespace q2::sim::test
