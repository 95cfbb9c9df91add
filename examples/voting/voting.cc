/*
 * Runs yes/no votes on proposals, holding state in three maps: the proposals, the single votes and
 * a running count per choice. Propose has to come first, since Vote refuses an unknown proposal.
 * Vote writes both the vote and its count, Tally reads only the counts, and Check recounts the
 * votes to prove that the two still agree. Any new code that writes one of those two maps must
 * update the other as well.
 */
#include "voting.h"

#include <tarvik/json.h>  // OKJSON, EmitJSONEvent

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

namespace voting {

namespace code = tarvik::code;
using code::Context;
using code::Fail;
using code::FailWith;
using code::OK;
using code::RequiredArg;
using code::Response;

namespace {

// proposal -> its author
const code::Map<std::string, std::string> kProposals("p/");
// (proposal, voter) -> the voter's choice
const code::Map<std::tuple<std::string, std::string>, std::string> kVotes("v/");
// (proposal, choice) -> the number of votes for it
const code::Map<std::tuple<std::string, std::string>, int64_t> kCounts("c/");

}  // namespace

const code::Exports& Voting::exports() const {
  static const code::Exports kExports{
      TARVIK_EXPORT(Voting, Initialize), TARVIK_EXPORT(Voting, Propose),
      TARVIK_EXPORT(Voting, Vote),       TARVIK_EXPORT(Voting, Tally),
      TARVIK_EXPORT(Voting, Check),
  };
  return kExports;
}

Response Voting::Initialize(Context&) { return OK(""); }

Response Voting::Propose(Context& ctx) {
  auto name = RequiredArg<std::string>(ctx, "name");
  if (!name.ok()) return FailWith(name.err());
  if (ctx.Caller().empty()) return FailWith(code::ErrMissingInitiator);
  auto existing = kProposals.Get(ctx, *name);
  if (!existing.ok()) return FailWith(existing.err());
  if (existing->has_value()) return Fail("proposal exists: " + *name);
  // The author is stored as the value, but Vote only asks whether the entry exists, so the author
  // may vote too.
  if (auto err = kProposals.Set(ctx, *name, ctx.Caller()); err.failed()) return FailWith(err);
  return OK("");
}

Response Voting::Vote(Context& ctx) {
  auto proposal = RequiredArg<std::string>(ctx, "proposal");
  if (!proposal.ok()) return FailWith(proposal.err());
  auto choice = RequiredArg<std::string>(ctx, "choice");
  if (!choice.ok()) return FailWith(choice.err());
  // Tested before any state is read. Only these two exact spellings pass, so a proposal gets at
  // most two counters.
  if (*choice != "yes" && *choice != "no")
    return Fail("bad choice " + *choice + ": vote yes or no");
  std::string voter = ctx.Caller();
  if (voter.empty()) return FailWith(code::ErrMissingInitiator);

  auto open = kProposals.Get(ctx, *proposal);
  if (!open.ok()) return FailWith(open.err());
  if (!open->has_value()) return Fail("no such proposal: " + *proposal);
  // The key pairs proposal and voter, so one account can vote on many proposals but finds its
  // earlier vote when it tries the same one again.
  auto cast = kVotes.Get(ctx, {*proposal, voter});
  if (!cast.ok()) return FailWith(cast.err());
  if (cast->has_value()) return Fail(voter + " has voted on " + *proposal);

  if (auto err = kVotes.Set(ctx, {*proposal, voter}, *choice); err.failed()) return FailWith(err);
  // Must go with the vote written above: if bob's "yes" were stored without raising the count for
  // "yes", Check would recount 1, find no counter and throw.
  if (auto n = kCounts.Add(ctx, {*proposal, *choice}, 1); !n.ok()) return FailWith(n.err());
  ctx.EmitJSONEvent("voted",
                    nlohmann::json{{"proposal", *proposal}, {"voter", voter}, {"choice", *choice}})
      .IgnoreError();
  return OK("");
}

Response Voting::Tally(Context& ctx) {
  auto proposal = RequiredArg<std::string>(ctx, "proposal");
  if (!proposal.ok()) return FailWith(proposal.err());
  // Starts as an object because a default json value is null; a proposal without votes then
  // answers {}.
  nlohmann::json tally = nlohmann::json::object();
  // Walks by the first part of the key alone; the second part of each key found is the choice,
  // which becomes the JSON key.
  auto walk = kCounts.WalkPrefix(ctx, *proposal);
  while (walk.Next()) tally[std::get<1>(walk.Key())] = walk.Value();
  if (walk.Error().failed()) return FailWith(walk.Error());
  return code::OKJSON(tally);
}

Response Voting::Check(Context& ctx) {
  auto proposal = RequiredArg<std::string>(ctx, "proposal");
  if (!proposal.ok()) return FailWith(proposal.err());
  // Built from the votes themselves: bob "yes", carol "yes" and dave "no" give {no: 2 - 1, yes:
  // 2}, that is one "no" and two "yes".
  std::map<std::string, int64_t> recount;
  auto votes = kVotes.WalkPrefix(ctx, *proposal);
  while (votes.Next()) ++recount[votes.Value()];
  if (votes.Error().failed()) return FailWith(votes.Error());
  // The maps are compared whole, so a counter left at 0 for a choice nobody made would also count
  // as a disagreement. With no votes and no counters both are empty and the check passes, even for
  // a name never proposed.
  std::map<std::string, int64_t> counted;
  auto counts = kCounts.WalkPrefix(ctx, *proposal);
  while (counts.Next()) counted[std::get<1>(counts.Key())] = counts.Value();
  if (counts.Error().failed()) return FailWith(counts.Error());
  // A tally that disagrees with the votes is a fault of the contract, not of
  // the call: it throws, and the runner answers with a stack dump.
  if (recount != counted)
    throw std::logic_error("the tally of " + *proposal + " disagrees with its votes");
  return OK("");
}

}  // namespace voting
