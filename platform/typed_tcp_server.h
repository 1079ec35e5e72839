#pragma once
// A listener whose connections all carry one context type of the caller's,
// and whose handlers receive it as that type. The context of every
// connection comes from the typed factory, so the handlers never test or
// cast the type themselves.
#include <functional>
#include <memory>
#include <string>

#include "platform/tcp_server.h"

namespace platform {

template <typename Context>
class TypedTcpServer : public TcpServer {
 public:
  using Factory = std::function<std::unique_ptr<Context>(std::unique_ptr<TcpConnection>)>;

  // Set them before Start().
  void SetTypedContextFactory(Factory factory) {
    SetContextFactory([factory = std::move(factory)](std::unique_ptr<TcpConnection> c) -> std::unique_ptr<TcpContext> {
      return factory(std::move(c));
    });
    OnConnect = [this](TcpContext& c) {
      if (OnTypedConnect) OnTypedConnect(Typed(c));
    };
    OnExecute = [this](TcpContext& c) { OnTypedExecute(Typed(c)); };
    OnDisconnect = [this](TcpContext& c) {
      if (OnTypedDisconnect) OnTypedDisconnect(Typed(c));
    };
    OnException = [this](TcpContext& c, const std::string& message) {
      if (OnTypedException) OnTypedException(Typed(c), message);
    };
  }

  std::function<void(Context&)> OnTypedConnect;
  std::function<void(Context&)> OnTypedExecute;  // required
  std::function<void(Context&)> OnTypedDisconnect;
  std::function<void(Context&, const std::string& message)> OnTypedException;

 private:
  // Every context of this server came from the typed factory.
  static Context& Typed(TcpContext& c) { return static_cast<Context&>(c); }
};

}  // namespace platform
