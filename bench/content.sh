# Sourced by the benchmark scripts: the ffmpeg lavfi source of the two kinds of content they
# record. Natural content is a moving test pattern with noise; game content is Conway's game
# of life in two colours, scaled up; screen content is a page of static text with a cursor
# moving across it.
#   content_source SIZE natural|game|screen RATE
content_source() {
  local size=$1 content=$2 rate=$3 source
  if [ "$content" = natural ]; then
    echo "testsrc2=size=$size:rate=$rate,noise=alls=24:allf=t"
    return
  fi
  if [ "$content" = game ]; then
    local w=${size%x*} h=${size#*x}
    echo "life=size=$((w / 4))x$((h / 4)):rate=$rate:ratio=0.3:mold=20:life_color=0x40ff60:death_color=0x802020,scale=$size:flags=neighbor"
    return
  fi
  local font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
  local text="the quick brown fox jumps over the lazy dog 0123456789 () {} [] <> +-*/"
  source="color=c=0xf4f4f4:size=$size:rate=$rate"
  if [ -f "$font" ]; then
    for row in $(seq 0 28 1060); do
      source="$source,drawtext=fontfile=$font:fontsize=18:fontcolor=0x202020:x=12:y=$row:text='$text'"
    done
  else
    source="$source,drawgrid=w=9:h=28:t=2:c=0x404040"
  fi
  echo "$source,drawbox=x='mod(t*240\,iw-20)':y='ih/3+mod(t*60\,ih/3)':w=12:h=20:color=black:t=fill"
}
