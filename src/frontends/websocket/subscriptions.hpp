#pragma once
// Value channels: a subscription publishes its value at once and then once per physics step.
// The main thread computes the values and hands them, through a queue of at most 16 values
// per subscription, to the subscriber's connection, which encodes and sends them. A
// publisher whose operation fails, whose queue is full or whose subscriber left is dropped,
// which ends the channel for a subscriber still there ("channel closed").

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "centrifugo_protocol/centrifugo.hpp"
#include "framework/framework.hpp"
#include "platform/records/record.hpp"

namespace websocket {

// The front end reads and writes the API's records.
using namespace ::records;

inline constexpr std::size_t kPublicationQueueCapacity = 16;

// One subscription's publisher: computes the value now and tries to queue it; false drops it.
struct ChannelPublisher {
  std::move_only_function<bool(framework::World&)> update;
  // Ends the publication stream when the publisher goes.
  std::shared_ptr<void> sender;
};

struct WebsocketSubscriptions {
  std::vector<ChannelPublisher> publishers;
};

// Serves every publisher once (one physics step), dropping those that fail.
void websocket_subscriptions(framework::World& world);

// The queue between one publisher (main thread) and its subscriber's connection.
template <class R>
class PublicationQueue : public std::enable_shared_from_this<PublicationQueue<R>> {
 public:
  static std::shared_ptr<PublicationQueue> create(std::shared_ptr<centrifugo_protocol::Feed> feed) {
    auto queue = std::shared_ptr<PublicationQueue>(new PublicationQueue(std::move(feed)));
    queue->feed_->on_end([weak = std::weak_ptr<PublicationQueue>(queue)] {
      if (auto q = weak.lock()) {
        std::lock_guard lock(q->mutex_);
        q->receiver_gone_ = true;
      }
    });
    return queue;
  }
  // Never waits: false when the queue is full or the subscriber has gone.
  bool try_send(R value) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || items_.size() >= kPublicationQueueCapacity) return false;
      items_.push_back(std::move(value));
    }
    feed_->run_on_server([self = this->shared_from_this()] { self->drain(); });
    return true;
  }
  // The sending end goes: what is queued is still sent, then the channel ends.
  void close_sender() {
    feed_->run_on_server([self = this->shared_from_this()] {
      self->drain_now();
      self->feed_->close();
    });
  }

 private:
  explicit PublicationQueue(std::shared_ptr<centrifugo_protocol::Feed> feed)
      : feed_(std::move(feed)) {}
  // On the server's thread, once the client has taken what was sent before: encodes and sends
  // what is queued. Values wait in the queue meanwhile, so a client that stops reading fills it.
  void drain() {
    feed_->when_writable([self = this->shared_from_this()] { self->drain_now(); });
  }
  void drain_now() {
    std::deque<R> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(items_);
    }
    for (const R& value : taken) {
      std::string text = to_json_text(value);
      feed_->publish(is_valid_utf8(text) ? std::move(text) : to_valid_utf8(text));
    }
  }

  std::shared_ptr<centrifugo_protocol::Feed> feed_;
  std::mutex mutex_;
  std::deque<R> items_;
  bool receiver_gone_ = false;
};

// Registers a publisher whose first value is `first` and whose later values `compute` gives.
template <class R, class F>
void add_publisher(framework::World& world, std::shared_ptr<centrifugo_protocol::Feed> feed,
                   R first, F compute) {
  auto queue = PublicationQueue<R>::create(std::move(feed));
  queue->try_send(std::move(first));
  std::shared_ptr<void> sender(nullptr, [queue](void*) { queue->close_sender(); });
  ChannelPublisher publisher{[queue, compute](framework::World& w) mutable {
                               auto value = compute(w);
                               return value.has_value() && queue->try_send(std::move(*value));
                             },
                             std::move(sender)};
  world.init_resource<WebsocketSubscriptions>().publishers.push_back(std::move(publisher));
}

}  // namespace websocket
