#!/bin/bash
# Full marks when the answer is there.
if [ "$(cat /app/answer.txt 2>/dev/null)" = "done" ]; then
  echo "answer found"
  echo 1 > /logs/verifier/reward.txt
else
  echo "no answer"
  echo 0 > /logs/verifier/reward.txt
fi
