// Voting: proposals, one vote per account on each, and their tally. Shows
// typed state with composite keys, counters, a prefix walk, arguments, a
// JSON body and event, and an invariant check that throws.
//
// Operations (method names as the node sends them):
//   propose name=<p>               opens proposal p; the caller is its author
//   vote    proposal=<p> choice=<yes|no>
//                                  the caller's one vote on p; emits "voted"
//   tally   proposal=<p>           the votes per choice, as JSON: {"no":1,"yes":2}
//   check   proposal=<p>           recounts the votes cast on p and throws
//                                  std::logic_error when the tally disagrees
#pragma once

#include <tarvik/contract.h>

namespace voting {

class Voting : public tarvik::code::Contract {
 public:
  tarvik::code::Response Initialize(tarvik::code::Context& ctx) override;
  tarvik::code::Response Propose(tarvik::code::Context& ctx);
  tarvik::code::Response Vote(tarvik::code::Context& ctx);
  tarvik::code::Response Tally(tarvik::code::Context& ctx);
  tarvik::code::Response Check(tarvik::code::Context& ctx);

  const tarvik::code::Exports& exports() const override;
};

}  // namespace voting
