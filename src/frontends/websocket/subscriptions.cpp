#include "frontends/websocket/subscriptions.hpp"

namespace websocket {

void websocket_subscriptions(framework::World& world) {
  // Out of the world for the pass, so that every publisher has the whole world.
  std::optional<WebsocketSubscriptions> subscriptions =
      world.remove_resource<WebsocketSubscriptions>();
  if (!subscriptions) return;
  std::erase_if(subscriptions->publishers,
                [&](ChannelPublisher& publisher) { return !publisher.update(world); });
  // A publisher registered during the pass (none today) would have made a fresh resource.
  if (auto* added = world.get_resource<WebsocketSubscriptions>()) {
    for (auto& publisher : added->publishers) {
      subscriptions->publishers.push_back(std::move(publisher));
    }
  }
  world.insert_resource(std::move(*subscriptions));
}

}  // namespace websocket
