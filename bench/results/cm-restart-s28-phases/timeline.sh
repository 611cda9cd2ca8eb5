#!/bin/bash
# timeline.sh CLUSTERDIR N : events of the Nth negotiator restart
C=$1; n=${2:-1}
kill=$(grep "died due to signal 9" $C/master.out | sed -n "${n}p" | awk '{print $2}')
echo "kill(master notices) $kill"
grep "Miroz_negotiator started" $C/master.out | sed -n "$((n+1))p"
start=$(grep -n "MIROZ_NEGOTIATOR STARTING UP" $C/log/CMLog | sed -n "$((n+1))p" | cut -d: -f1)
end=$(grep -n "MIROZ_NEGOTIATOR STARTING UP" $C/log/CMLog | sed -n "$((n+2))p" | cut -d: -f1)
[ -z "$end" ] && end=$(wc -l < $C/log/CMLog)
sed -n "${start},${end}p" $C/log/CMLog | awk '
{ key=$0; sub(/^[^ ]+ [^ ]+ /,"",key); gsub(/[0-9]+/,"N",key); if (!(key in first)) { first[key]=$2; order[++k]=key; cnt[key]=0 } cnt[key]++; last[key]=$2 }
END { for (i=1;i<=k;i++) printf "CM %s .. %s x%d  %s\n", first[order[i]], last[order[i]], cnt[order[i]], substr(order[i],1,110) }' | head -${3:-60}
t0=${kill%.*}
awk -v t="$kill" '$2 >= t' $C/log/ScheddLog | head -400 | awk '
{ key=$0; sub(/^[^ ]+ [^ ]+ /,"",key); gsub(/[0-9]+/,"N",key); if (!(key in first)) { first[key]=$2; order[++k]=key; cnt[key]=0 } cnt[key]++; last[key]=$2 }
END { for (i=1;i<=k;i++) printf "SD %s .. %s x%d  %s\n", first[order[i]], last[order[i]], cnt[order[i]], substr(order[i],1,110) }' | head -40
