// Faults the thread-safety analysis must refuse. The sync_faults_are_refused
// test compiles this file with clang twice: without -Wthread-safety it must
// compile (so each fault is only a locking one), and with it every line
// marked "refused:" must be reported with the text that follows the mark.
#include "sync/mutex.h"

namespace tarvik::sync {

class Account {
 public:
  void WriteWithoutTheLock() {
    balance_ = 1;  // refused: writing variable 'balance_' requires holding mutex 'mu_'
  }
  int ReadAfterUnlock() {
    MutexLock lock(&mu_);
    lock.Unlock();
    return balance_;  // refused: reading variable 'balance_' requires holding mutex 'mu_'
  }
  void CallWithoutTheLock() {
    AddLocked();  // refused: calling function 'AddLocked' requires holding mutex 'mu_'
  }
  void WaitWithoutTheLock() {
    changed_.Wait(&mu_);  // refused: calling function 'Wait' requires holding mutex 'mu_'
  }
  void TakeTwice() {
    MutexLock lock(&mu_);
    Deposit();  // refused: cannot call function 'Deposit' while mutex 'mu_' is held
  }
  void ReachThroughWithoutTheLock() {
    *log_ = 1;  // refused: writing the value pointed to by 'log_' requires holding mutex 'mu_'
  }

  void Deposit() TARVIK_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    AddLocked();
  }

 private:
  void AddLocked() TARVIK_REQUIRES(mu_) { ++balance_; }

  Mutex mu_;
  CondVar changed_;
  int balance_ TARVIK_GUARDED_BY(mu_) = 0;
  int* log_ TARVIK_PT_GUARDED_BY(mu_) = nullptr;
};

}  // namespace tarvik::sync
