// Registry: a small example contract — names registered by an owner, each
// with a value. Shows typed state (a Map with JSON values), arguments, a
// prefix walk, events, logging and an access check.
//
// Operations (method names as the node sends them):
//   register name=<n> value=<v>   claims a name for the caller
//   lookup   name=<n>             the value of a name
//   list     prefix=<p>           the registered names that start with p, one per line
//   release  name=<n>             frees a name; only its owner may
#pragma once

#include <tarvik/contract.h>

namespace registry {

class Registry : public tarvik::code::Contract {
 public:
  tarvik::code::Response Initialize(tarvik::code::Context& ctx) override;
  tarvik::code::Response Register(tarvik::code::Context& ctx);
  tarvik::code::Response Lookup(tarvik::code::Context& ctx);
  tarvik::code::Response List(tarvik::code::Context& ctx);
  tarvik::code::Response Release(tarvik::code::Context& ctx);

  const tarvik::code::Exports& exports() const override;
};

}  // namespace registry
