#!/bin/bash
# Full marks when the side service answers by its name. It may still be starting:
# the name is asked again until it answers, within the verifier's limit.
for attempt in $(seq 1 600); do
  if exec 3<>/dev/tcp/side/7000 2>/dev/null; then
    read -r word <&3
    echo "side answered: $word"
    [ "$word" = pong ] && echo 1 > /logs/verifier/reward.txt || echo 0 > /logs/verifier/reward.txt
    exit 0
  fi
  sleep 0.1
done
echo "side never answered"
echo 0 > /logs/verifier/reward.txt
